// The daemon as a process: started as a child in a scratch directory with
// a loopback-only configuration, it takes its lock, writes its state,
// pid and cookie files, reloads on HUP, refuses a second instance on the
// same data directory, launches the periodic events its roles allow, and
// cleans up on TERM. Every wait is bounded.
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/command_output.h"
#include "support/dirdocs/dirdocs_authority.h"
#include "support/held_port.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;

// What the daemon logs once its signal handlers are set and its loop is
// being prepared.
constexpr char kLoopStarting[] = "Bootstrapped 0% (starting)";
using namespace std::chrono_literals;

class Daemon : public testing::Test {
 protected:
  void SetUp() override { write_config(""); }

  void write_config(const std::string &extra) {
    std::ofstream(vekrc) << "DataDirectory " << data.string() << "\n"
                         << "PidFile " << (data / "vek.pid").string() << "\n"
                         << "SocksPort 127.0.0.1:auto\n"
                         << "CookieAuthentication 1\n"
                         << "Log notice stdout\n"
                         << extra;
  }
  std::vector<std::string> args() const { return {"-f", vekrc.string()}; }
  // Starts the daemon and waits until it runs its loop.
  std::unique_ptr<vek_process> start(const std::string &log_name,
                                     bool ignore_hup = false) {
    auto p = std::make_unique<vek_process>(dir, args(), log_name, ignore_hup);
    // The signal handlers are in place before the loop's preparation says
    // it starts, on however busy a machine.
    EXPECT_TRUE(p->wait_log(kLoopStarting, 30s)) << p->log();
    return p;
  }
  // Makes the data directory as the daemon wants it (mode 0700).
  void make_data_dir() const {
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
  }

  temp_dir scratch;
  fs::path dir = scratch.path(), data = dir / "data", vekrc = dir / "vekrc";
};

TEST_F(Daemon, RunsWritesItsFilesAndCleansUpOnTerm) {
  auto vek = start("first.log");
  ASSERT_TRUE(vek->running()) << vek->log();
  EXPECT_EQ(std::to_string(vek->pid()) + "\n", slurp(data / "vek.pid"));
  EXPECT_EQ(fs::perms::owner_all,
            fs::status(data).permissions() & fs::perms::all);
  const fs::path cookie = data / "control_auth_cookie";
  ASSERT_TRUE(fs::exists(cookie));
  EXPECT_EQ(32u, fs::file_size(cookie));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
            fs::status(cookie).permissions() & fs::perms::all);
  EXPECT_TRUE(fs::exists(data / "lock"));

  const std::string state = slurp(data / "state");
  EXPECT_EQ(0u, state.find("# Vek state file last generated on "));
  const size_t written = state.find("\nLastWritten ");
  const size_t version = state.find("\nVekVersion Vek ");
  ASSERT_NE(std::string::npos, written);
  ASSERT_NE(std::string::npos, version);
  EXPECT_LT(written, version) << "keys are written in sorted order";

  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
  EXPECT_NE(std::string::npos,
            vek->log().find("Catching signal TERM, exiting cleanly."));
  EXPECT_FALSE(fs::exists(data / "vek.pid"));
  EXPECT_FALSE(fs::exists(cookie));
  EXPECT_TRUE(fs::exists(data / "state"));
}

TEST_F(Daemon, SocksPolicyPortsAreIgnoredAndNoPolicyOutlivesShutdown) {
  write_config("DirAuthority local orport=9001 v3ident=" +
               std::string(40, 'A') + " 127.0.0.1:9030 " +
               std::string(40, 'B') +
               "\nSocksPolicy accept 127.0.0.1:9999, reject *\n");
  auto vek = start("first.log");
  ASSERT_TRUE(vek->running()) << vek->log();
  EXPECT_NE(std::string::npos,
            vek->log().find("Ignoring ports in SocksPolicy option."));
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
  EXPECT_EQ(std::string::npos, vek->log().find("Still had"))
      << "every interned policy entry is released at exit";
}

// Whether something accepts TCP connections on 127.0.0.1:PORT.
bool accepts_on(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(uint16_t(port));
  const bool ok =
      connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0;
  close(s);
  return ok;
}

// The second daemon stops before it opens a listener: its SocksPort never
// accepts, and it ends with one line naming the directory and the lock,
// not a bug report.
TEST_F(Daemon, SecondInstanceOnTheSameDataDirectoryIsRefused) {
  auto first = start("first.log");
  int socks_port = 0;
  {
    held_port free_port;  // a port nobody else has; released for vek
    socks_port = free_port.port();
  }
  ASSERT_NE(0, socks_port);
  std::vector<std::string> second_args = args();
  second_args.insert(second_args.end(),
                     {"--SocksPort", "127.0.0.1:" + std::to_string(socks_port)});
  vek_process second(dir, second_args, "second.log");
  ASSERT_TRUE(second.wait_log("Waiting 5 seconds to see if it goes away.",
                              20s))
      << second.log();
  EXPECT_FALSE(accepts_on(socks_port)) << "a listener opened before the lock";
  EXPECT_EQ(1, second.wait_exit(30s)) << second.log();
  const std::string log = second.log();
  EXPECT_NE(std::string::npos,
            log.find("It looks like another Vek process is running with the "
                     "same data directory.  Waiting 5 seconds to see if it "
                     "goes away."));
  const std::string last =
      "[err] No, it's still there: another process holds the lock \"" +
      (data / "lock").string() + "\" of the data directory \"" +
      data.string() + "\".  Exiting.\n";
  ASSERT_GE(log.size(), last.size()) << log;
  EXPECT_EQ(last, log.substr(log.size() - last.size())) << log;
  EXPECT_EQ(std::string::npos, log.find("Bug:")) << log;
  EXPECT_EQ(std::string::npos, log.find("Opening Socks listener")) << log;
  EXPECT_TRUE(first->running());
  // The refused instance removed nothing of the running one.
  EXPECT_TRUE(fs::exists(data / "vek.pid"));
  first->signal(SIGTERM);
  EXPECT_EQ(0, first->wait_exit(20s));
}

TEST_F(Daemon, HupReloadsAndABrokenConfigurationEndsTheDaemon) {
  auto vek = start("first.log");
  write_config("ProtocolWarnings 1\n");
  vek->signal(SIGHUP);
  ASSERT_TRUE(vek->wait_log("Received reload signal (hup).", 20s))
      << vek->log();
  ASSERT_TRUE(vek->wait_earlier_signals_handled(30s)) << vek->log();
  EXPECT_TRUE(vek->running()) << vek->log();
  EXPECT_EQ(std::string::npos, vek->log().find("Restart failed"));

  write_config("NoSuchOption 1\n");
  vek->signal(SIGHUP);
  EXPECT_EQ(1, vek->wait_exit(20s)) << vek->log();
  const std::string log = vek->log();
  const size_t failed = log.find(
      "[err] Reading config failed--see warnings above. For usage, try -h.");
  ASSERT_NE(std::string::npos, failed) << log;
  EXPECT_NE(std::string::npos,
            log.find("[warn] Restart failed (config error?). Exiting.",
                     failed));
}

TEST_F(Daemon, InterruptOnAClientExitsAtOnce) {
  auto vek = start("first.log");
  vek->signal(SIGINT);
  // A relay would wait out its shutdown delay (30 s by default) first.
  EXPECT_EQ(0, vek->wait_exit(60s)) << vek->log();
  EXPECT_NE(std::string::npos, vek->log().find("Interrupt: exiting cleanly."));
}

TEST_F(Daemon, BrokenStateFileIsMovedAside) {
  make_data_dir();
  std::ofstream(data / "state") << "AccountingSecondsActive soon\n";
  auto vek = start("first.log");
  EXPECT_EQ("AccountingSecondsActive soon\n", slurp(data / "state.0"));
  EXPECT_EQ(0u, slurp(data / "state").find("# Vek state file"));
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s));
}

TEST_F(Daemon, UsrOneDumpsStatisticsAndKeepsRunning) {
  auto vek = start("first.log");
  vek->signal(SIGUSR1);
  ASSERT_TRUE(vek->wait_log("--------------- Dumping memory information:", 20s))
      << vek->log();
  // Lines of the dump that follow the memory header come in the same turn.
  ASSERT_TRUE(vek->wait_log("In rephist: 0 used by 0 Veks.", 5s)) << vek->log();
  const std::string log = vek->log();
  const size_t header = log.find("Dumping stats:");
  ASSERT_NE(std::string::npos, header);
  // The SOCKS listener is the only connection, and a listener has no
  // buffer lines.
  EXPECT_NE(std::string::npos,
            log.find("Conn 0 (socket ", header));
  EXPECT_NE(std::string::npos,
            log.find("is a Socks listener connection (ready) on 127.0.0.1:",
                     header));
  EXPECT_EQ(std::string::npos, log.find("bytes waiting on inbuf", header));
  EXPECT_NE(std::string::npos, log.find("Cells processed: 0 padding", header));
  EXPECT_LT(header, log.find("--------------- Dumping memory information:"));
  EXPECT_TRUE(vek->running());
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
}

TEST_F(Daemon, HupWithoutRereadingKeepsTheRunningOptions) {
  write_config("__ReloadVekrcOnSIGHUP 0\n");
  auto vek = start("first.log");
  // A file that would no longer load is not read at all.
  write_config("__ReloadVekrcOnSIGHUP 0\nNoSuchOption 1\n");
  vek->signal(SIGHUP);
  ASSERT_TRUE(vek->wait_log(
      "Not reloading config file: the controller told us not to.", 20s))
      << vek->log();
  ASSERT_TRUE(vek->wait_earlier_signals_handled(30s)) << vek->log();
  EXPECT_TRUE(vek->running()) << vek->log();
  EXPECT_EQ(std::string::npos, vek->log().find("Restart failed"));
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
}

TEST_F(Daemon, DisabledSignalHandlersLeaveSignalsToTheProcess) {
  write_config("__DisableSignalHandlers 1\n");
  {
    // What the starting process set stays in force: an ignored HUP does
    // nothing at all.
    auto vek = start("ignored.log", /*ignore_hup=*/true);
    vek->signal(SIGHUP);
    // Of two pending signals the lower-numbered one is delivered first, so
    // a stop reported afterwards proves that the HUP came and went.
    vek->signal(SIGSTOP);
    int status = 0;
    ASSERT_TRUE(wait_until(
        "the stop after the HUP",
        [&] {
          return waitpid(vek->pid(), &status, WUNTRACED | WNOHANG) ==
                 vek->pid();
        },
        30s));
    EXPECT_TRUE(WIFSTOPPED(status)) << vek->log();
    EXPECT_EQ(std::string::npos, vek->log().find("Received reload signal"));
    vek->signal(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, vek->wait_exit(20s));
  }
  fs::remove(data / "control_auth_cookie");  // the killed run left it
  // Nothing catches HUP, so its default action ends the process.
  auto vek = start("default.log");
  vek->signal(SIGHUP);
  EXPECT_EQ(128 + SIGHUP, vek->wait_exit(20s)) << vek->log();
  EXPECT_EQ(std::string::npos, vek->log().find("Received reload signal"));
}

TEST_F(Daemon, StaleKeyPinningEntriesAreRemovedAtStart) {
  make_data_dir();
  std::ofstream(data / "key-pinning-entries") << "stale\n";
  auto vek = start("first.log");
  // Removed while the loop is prepared, after the line start() waits for.
  EXPECT_TRUE(wait_until(
      "the stale file's removal",
      [&] { return !fs::exists(data / "key-pinning-entries"); }, 20s));
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
}

TEST_F(Daemon, OneShotCommandLeavesRuntimeFilesAndStateAlone) {
  make_data_dir();
  std::ofstream(data / "vek.pid") << "4242\n";
  std::ofstream(data / "control_auth_cookie") << "cookie";
  std::vector<std::string> verify = args();
  verify.push_back("--verify-config");
  vek_process check(dir, verify, "verify.log");
  EXPECT_EQ(0, check.wait_exit(30s)) << check.log();
  EXPECT_NE(std::string::npos, check.log().find("Configuration was valid"));
  EXPECT_EQ("4242\n", slurp(data / "vek.pid"));
  EXPECT_EQ("cookie", slurp(data / "control_auth_cookie"));
  EXPECT_FALSE(fs::exists(data / "state"));
}

TEST_F(Daemon, SandboxIsDescribedButOnlyWarnedAbout) {
  write_config("Sandbox 1\n");
  const char *warning =
      "Currently, sandboxing is only implemented on Linux. The feature is "
      "disabled on your platform.";
  std::vector<std::string> verify = args();
  verify.push_back("--verify-config");
  vek_process check(dir, verify, "verify.log");
  EXPECT_EQ(0, check.wait_exit(30s)) << check.log();
  EXPECT_EQ(std::string::npos, check.log().find(warning))
      << "only the normal run starts a sandbox";

  auto vek = start("first.log");
  EXPECT_TRUE(vek->wait_log(warning, 5s)) << vek->log();
  EXPECT_TRUE(vek->running());
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
}

// A root daemon that switches to another user opens its Unix sockets only
// after the switch, so that they belong to that user; they must still be
// opened at start-up.
TEST_F(Daemon, UnixSocketsOfARootDaemonAreOpenedAsTheUser) {
  const passwd *nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody)
    GTEST_SKIP() << "needs root and the user nobody";
  for (fs::path p = dir.parent_path(); p != p.root_path(); p = p.parent_path())
    if ((fs::status(p).permissions() & fs::perms::others_exec) ==
        fs::perms::none)
      GTEST_SKIP() << "nobody cannot reach " << p;
  // The switched daemon makes its directories itself, as nobody.
  fs::permissions(dir, fs::perms::all);
  const fs::path sockets = dir / "sockets";
  fs::create_directories(sockets);
  fs::permissions(sockets, fs::perms::owner_all);
  ASSERT_EQ(0, chown(sockets.c_str(), nobody->pw_uid, nobody->pw_gid));
  const fs::path socket = sockets / "socks";
  write_config("User nobody\nSocksPort unix:" + socket.string() + "\n");

  auto vek = start("first.log");
  ASSERT_TRUE(vek->running()) << vek->log();
  struct stat st {};
  ASSERT_EQ(0, lstat(socket.c_str(), &st)) << vek->log();
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(nobody->pw_uid, st.st_uid);
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
}

// A relay (ORPort set) on its own private network: its first start makes
// every key file and the fingerprint files, a restart reuses them.
class RelayDaemon : public Daemon {
 protected:
  void write_relay_config(const std::string &extra) {
    write_config("ORPort 127.0.0.1:auto\nNickname keytest\n"
                 "ContactInfo test <test@example.org>\nAssumeReachable 1\n"
                 "DirAuthority test orport=1 no-v2 "
                 "v3ident=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA "
                 "127.0.0.1:2 BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\n" +
                 extra);
  }
  // Starts the relay and waits until its loop starts or it stopped: its
  // keys are loaded or made before the loop's preparation says so.
  std::unique_ptr<vek_process> start_relay(const std::string &log_name) {
    auto p = std::make_unique<vek_process>(dir, args(), log_name);
    EXPECT_TRUE(wait_until(
        "the loop's start or the exit",
        [&] {
          return !p->running() ||
                 p->log().find(kLoopStarting) != std::string::npos;
        },
        30s))
        << p->log();
    return p;
  }
  static std::string upper(std::string s) {
    for (char &c : s)
      c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  // Every file of the key directory and the fingerprint files, by name.
  std::map<std::string, std::string> key_material() const {
    std::map<std::string, std::string> m;
    for (const auto &e : fs::directory_iterator(data / "keys"))
      m["keys/" + e.path().filename().string()] = slurp(e.path());
    for (const char *f :
         {"fingerprint", "hashed-fingerprint", "fingerprint-ed25519"})
      if (fs::exists(data / f))
        m[f] = slurp(data / f);
    return m;
  }
};

TEST_F(RelayDaemon, FirstStartMakesEveryKeyFileAndARestartReusesThem) {
  struct key_file {
    const char *name, *header;
    size_t min_size, max_size;
  };
  constexpr char kPem[] = "-----BEGIN RSA PRIVATE KEY-----\n";
  const key_file key_files[] = {
      {"secret_id_key", kPem, 880, 895},
      {"secret_onion_key", kPem, 880, 895},
      {"secret_onion_key_ntor", "== c25519v1: onion ==", 96, 96},
      {"ed25519_master_id_secret_key", "== ed25519v1-secret: type0 ==", 96,
       96},
      {"ed25519_master_id_public_key", "== ed25519v1-public: type0 ==", 64,
       64},
      {"ed25519_signing_secret_key", "== ed25519v1-secret: type4 ==", 96, 96},
      {"ed25519_signing_cert", "== ed25519v1-cert: type4 ==", 172, 172},
  };
  struct row {
    const char *name, *extra;
    bool hashed;
  } rows[] = {
      {"public relay", "", false},
      {"bridge", "BridgeRelay 1\n", true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(data);
    write_relay_config(r.extra);
    auto vek = start_relay("first.log");
    ASSERT_TRUE(vek->running()) << vek->log();
    const std::string first_log = vek->log();
    EXPECT_EQ(fs::perms::owner_all,
              fs::status(data / "keys").permissions() & fs::perms::all);
    std::set<std::string> expected;
    for (const key_file &k : key_files) {
      SCOPED_TRACE(k.name);
      const fs::path p = data / "keys" / k.name;
      expected.insert(k.name);
      ASSERT_TRUE(fs::exists(p));
      EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
                fs::status(p).permissions() & fs::perms::all);
      const std::string bytes = slurp(p);
      EXPECT_EQ(0u, bytes.find(k.header));
      EXPECT_GE(bytes.size(), k.min_size);
      EXPECT_LE(bytes.size(), k.max_size);
      if (k.header == kPem) {
        EXPECT_EQ(std::string("-----END RSA PRIVATE KEY-----\n") + '\0',
                  bytes.substr(bytes.size() - 31));
      }
    }
    std::set<std::string> present;
    for (const auto &e : fs::directory_iterator(data / "keys"))
      present.insert(e.path().filename().string());
    EXPECT_EQ(expected, present);

    // The fingerprints, as the stock tool computes them.
    const std::string id = (data / "keys" / "secret_id_key").string();
    const std::string der =
        "openssl rsa -in " + id + " -RSAPublicKey_out -outform DER 2>/dev/null";
    int status = 0;  // unread: the outputs are what is compared
    const std::string sha1 =
        upper(run_output(der + " | sha1sum", &status).substr(0, 40));
    EXPECT_EQ("keytest " + sha1 + "\n", slurp(data / "fingerprint"));
    std::string ed = run_output(
        "tail -c 32 " +
            (data / "keys" / "ed25519_master_id_public_key").string() +
            " | openssl base64 -A",
        &status);
    ed.erase(ed.find_last_not_of("=\n") + 1);
    EXPECT_EQ("keytest " + ed + "\n", slurp(data / "fingerprint-ed25519"));
    if (r.hashed) {
      const std::string hashed = upper(
          run_output(der + " | openssl sha1 -binary | sha1sum", &status)
              .substr(0, 40));
      EXPECT_EQ("keytest " + hashed + "\n",
                slurp(data / "hashed-fingerprint"));
    } else {
      EXPECT_FALSE(fs::exists(data / "hashed-fingerprint"));
    }
    EXPECT_NE(std::string::npos,
              first_log.find("Your Vek server's identity key fingerprint "
                             "is 'keytest " + sha1 + "'"))
        << first_log;
    EXPECT_NE(std::string::npos,
              first_log.find("You are running a new relay."));

    const auto before = key_material();
    vek->signal(SIGTERM);
    ASSERT_EQ(0, vek->wait_exit(20s)) << vek->log();
    auto again = start_relay("second.log");
    ASSERT_TRUE(again->running()) << again->log();
    EXPECT_EQ(before, key_material()) << "every key byte for byte";
    EXPECT_EQ(std::string::npos,
              again->log().find("You are running a new relay."));
    again->signal(SIGTERM);
    EXPECT_EQ(0, again->wait_exit(20s)) << again->log();
  }
}

// A reload that changes what the worker threads depend on runs the key
// start-up again: the same files give the same keys, and the relay runs on.
TEST_F(RelayDaemon, ReloadAffectingWorkersKeepsEveryKey) {
  write_relay_config("NumCPUs 1\nLog info file " + (dir / "info.log").string() +
                     "\n");
  auto vek = start_relay("first.log");
  ASSERT_TRUE(vek->running()) << vek->log();
  const auto before = key_material();
  write_relay_config("NumCPUs 2\nLog info file " + (dir / "info.log").string() +
                     "\n");
  vek->signal(SIGHUP);
  EXPECT_TRUE(wait_until(
      "the rotation of the workers",
      [&] {
        return slurp(dir / "info.log")
                   .find("Worker-related options changed. Rotating "
                         "workers.") != std::string::npos;
      },
      30s));
  EXPECT_TRUE(vek->running()) << vek->log();
  EXPECT_EQ(before, key_material());
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
}

// The build-time history in the state file across a run: a small history
// comes back unchanged, with learning on or off; a broken one is dropped
// with a warning; one of two billion samples starts in bounded memory and
// comes back as one ring.
TEST_F(Daemon, BuildTimeHistoryAcrossARun) {
  const std::string small =
      "TotalBuildTimes 3\nCircuitBuildAbandonedCount 1\n"
      "CircuitBuildTimeBin 5 1\nCircuitBuildTimeBin 15 1\n";
  struct row {
    const char *name;
    const char *options;
    std::string history;
    const char *log_text;
    std::vector<std::string> saved;
  };
  const std::vector<std::string> small_saved = {
      "\nCircuitBuildTimeBin 5 1\n", "\nCircuitBuildTimeBin 15 1\n",
      "\nCircuitBuildAbandonedCount 1\n", "\nTotalBuildTimes 3\n"};
  const row rows[] = {
      {"learning", "", small, nullptr, small_saved},
      {"learning off", "LearnCircuitBuildTimeout 0\n", small, nullptr,
       small_saved},
      {"count mismatch", "", "TotalBuildTimes 5\nCircuitBuildTimeBin 5 2\n",
       "Build times count mismatch. Read 2 times, but file says 5", {}},
      {"only abandoned", "", "TotalBuildTimes 2\nCircuitBuildAbandonedCount 2\n",
       "CBT history has no completed observations", {}},
      {"two billion", "",
       "TotalBuildTimes 2000000000\nCircuitBuildTimeBin 1005 2000000000\n",
       "Decreasing the circuit time history from 2000000000 to 1000.",
       {"\nCircuitBuildTimeBin 1005 1000\n", "\nTotalBuildTimes 1000\n"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(data);
    make_data_dir();
    write_config(std::string("DirAuthority test orport=1 no-v2 "
                             "v3ident=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA "
                             "127.0.0.1:2 "
                             "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\n") +
                 r.options);
    std::ofstream(data / "state") << r.history;
    auto vek = start(std::string(r.name) + ".log");
    vek->signal(SIGTERM);
    ASSERT_EQ(0, vek->wait_exit(20s)) << vek->log();
    if (r.log_text) {
      EXPECT_NE(std::string::npos, vek->log().find(r.log_text)) << vek->log();
    }
    const std::string state = slurp(data / "state");
    EXPECT_EQ(0u, state.find("# Vek state file")) << "saved at exit";
    for (const std::string &line : r.saved)
      EXPECT_NE(std::string::npos, state.find(line)) << line << state;
    if (r.saved.empty()) {
      EXPECT_EQ(std::string::npos, state.find("BuildTime")) << state;
    }
  }
}

// A daemon given a generated "cached-certs" of its two configured
// authorities.
class CertDaemon : public Daemon {
 protected:
  void SetUp() override {
    make_data_dir();
    write_config("DisableNetwork 1\nLog info file " +
                 (dir / "info.log").string() + "\n" +
                 dirdocs_dir_authority_lines(auths));
  }
  std::string info_log() const { return slurp(dir / "info.log"); }
  // With the network disabled no cookie is written: wait for the log.
  std::unique_ptr<vek_process> start_until(const std::string &log_name,
                                           const std::string &line) {
    auto p = std::make_unique<vek_process>(dir, args(), log_name);
    EXPECT_TRUE(p->wait_log(line, 20s)) << p->log();
    return p;
  }
  static std::string adding(const dirdocs_authority &a) {
    return "Adding cached certificate for directory authority " + a.nickname +
           " with signing key " + a.keys->sk_hex();
  }

  std::vector<dirdocs_authority> auths = dirdocs_make_authorities(2, 1, 9201);
  fs::path certs = data / "cached-certs";
};

TEST_F(CertDaemon, LoadsCachedCertificatesAndLeavesTheFileAlone) {
  const std::string file = dirdocs_cached_certs(auths, time(nullptr));
  std::ofstream(certs) << file;
  const auto mtime = fs::last_write_time(certs) - std::chrono::hours(24);
  fs::last_write_time(certs, mtime);
  auto vek = start_until("certs.log", "DisableNetwork is set.");
  EXPECT_TRUE(wait_until(
      "the second certificate's loading",
      [&] { return info_log().find(adding(auths[1])) != std::string::npos; },
      30s));
  ASSERT_TRUE(vek->running()) << vek->log();
  for (const dirdocs_authority &a : auths) {
    SCOPED_TRACE(a.nickname);
    EXPECT_NE(std::string::npos, info_log().find(adding(a))) << info_log();
  }
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
  EXPECT_EQ(file, slurp(certs));
  EXPECT_EQ(mtime, fs::last_write_time(certs));
}

TEST_F(CertDaemon, TamperedCertificateIsReportedAndTheDaemonRunsOn) {
  std::string file = dirdocs_cached_certs(auths, time(nullptr));
  // One base64 character of the second certificate's certification, inside
  // its first line.
  const size_t at = file.rfind("-----BEGIN SIGNATURE-----\n") + 30;
  file[at] = file[at] == 'A' ? 'B' : 'A';
  std::ofstream(certs) << file;
  auto vek = start_until("tampered.log", "Starting anyway.");
  const std::string log = vek->log();
  EXPECT_NE(std::string::npos,
            log.find("Error reading key certificate: invalid signature."))
      << log;
  EXPECT_NE(std::string::npos,
            log.find("Couldn't load all cached v3 certificates. Starting "
                     "anyway."))
      << log;
  EXPECT_NE(std::string::npos, info_log().find(adding(auths[0])));
  EXPECT_EQ(std::string::npos, info_log().find(adding(auths[1])));
  ASSERT_TRUE(vek->wait_earlier_signals_handled(30s, dir / "info.log"))
      << vek->log();
  EXPECT_TRUE(vek->running());
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
}

// The periodic events launched one second after the loop starts, by name,
// from "Launching periodic event NAME" lines of a debug log.
std::vector<std::string> launched_events(const std::string &log) {
  const std::string marker = "Launching periodic event ";
  std::vector<std::string> names;
  for (size_t at = log.find(marker); at != std::string::npos;
       at = log.find(marker, at + 1)) {
    const size_t start = at + marker.size();
    names.push_back(log.substr(start, log.find('\n', start) - start));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A client launches exactly the events its roles allow: those that need
// the network stay off while DisableNetwork is set, and the relay's,
// bridge's, onion service's, directory server's and controller's never
// start.
TEST_F(Daemon, ClientLaunchesThePeriodicEventsItsRolesAllow) {
  const std::string hex40(40, 'A');
  const std::vector<std::string> offline = {
      "add_entropy",
      "check_expired_networkstatus",
      "check_network_participation",
      "clean_caches",
      "fetch_networkstatus",
      "heartbeat",
      "prune_old_routers",
      "rend_cache_failure_clean",
      "reset_padding_counts",
      "rotate_x509_certificate",
      "save_state",
      "second_elapsed",
      "write_stats_file"};
  std::vector<std::string> online = offline;
  online.insert(online.end(), {"launch_descriptor_fetches", "manage_vglite",
                               "retry_listeners"});
  std::sort(online.begin(), online.end());
  struct row_t {
    const char *name;
    const char *extra;
    const std::vector<std::string> &launched;
  };
  const row_t rows[] = {
      {"network enabled", "", online},
      {"network disabled", "DisableNetwork 1\n", offline},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path debug_log = dir / "debug.log";
    fs::remove(debug_log);
    write_config("DirAuthority local orport=1 v3ident=" + hex40 +
                 " 127.0.0.1:1 " + hex40 + "\nLog debug file " +
                 debug_log.string() + "\n" + row.extra);
    auto vek = start("first.log");
    // The last client event in registration order ends the first rescan;
    // the rest of that rescan is logged before a signal handled after it.
    ASSERT_TRUE(wait_until(
        "the launch of the last client event",
        [&] {
          return slurp(debug_log).find(
                     "Launching periodic event rend_cache_failure_clean") !=
                 std::string::npos;
        },
        30s));
    ASSERT_TRUE(vek->wait_earlier_signals_handled(30s, debug_log))
        << vek->log();
    EXPECT_EQ(row.launched, launched_events(slurp(debug_log)))
        << vek->log();
    vek->signal(SIGTERM);
    EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
  }
}

// The Schedulers option: the default list settles on KISTLite (KIST
// itself needs kernel socket information, which is never available), a
// reload switches to Vanilla, and a list of KIST alone ends the daemon.
class SchedulerDaemon : public Daemon {
 protected:
  void write_scheduler_config(const std::string &extra) {
    const std::string hex40(40, 'C');
    write_config("DirAuthority local orport=1 v3ident=" + hex40 +
                 " 127.0.0.1:1 " + hex40 + "\nLog [sched]info file " +
                 sched_log.string() + "\n" + extra);
  }
  testing::AssertionResult wait_sched_log(const std::string &text) const {
    return wait_until(
        "the scheduler log line \"" + text + "\"",
        [&] { return slurp(sched_log).find(text) != std::string::npos; }, 30s);
  }
  fs::path sched_log = dir / "sched.log";
};

TEST_F(SchedulerDaemon, DefaultIsKistLiteAndReloadSwitchesToVanilla) {
  write_scheduler_config("");
  auto vek = start("first.log");
  ASSERT_TRUE(vek->running()) << vek->log();
  // The choice is made before the log file opens and made again once the
  // options are acted on.
  EXPECT_TRUE(wait_sched_log("Scheduler type KIST not built in"));
  EXPECT_TRUE(wait_sched_log(
      "Setting KIST scheduler without kernel support (KISTLite mode)"))
      << slurp(sched_log);

  write_scheduler_config("Schedulers Vanilla,KISTLite\n");
  vek->signal(SIGHUP);
  EXPECT_TRUE(wait_sched_log("Scheduler type Vanilla has been enabled."))
      << slurp(sched_log);
  EXPECT_TRUE(vek->running()) << vek->log();
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
}

TEST_F(SchedulerDaemon, KistAloneEndsTheDaemon) {
  write_scheduler_config("Schedulers KIST\n");
  vek_process vek(dir, args(), "kist.log");
  EXPECT_EQ(1, vek.wait_exit(20s)) << vek.log();
  EXPECT_NE(std::string::npos,
            vek.log().find("Vek was unable to select a scheduler type. Please "
                           "make sure Schedulers is correctly configured with "
                           "what Vek does support."))
      << vek.log();
}

}  // namespace
