// The one-shot commands, run as the program itself: what each prints, on
// which stream, and the exit status. Every run gets its own scratch
// directory and explicit configuration files, never the user's.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/crypt_ops/crypt_test_util.h"
#include "support/count_of.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct run_result {
  int status = -1;  // exit status; -1 when it did not exit in time, 128
                    // when a signal ended it
  double seconds = 0;  // how long it ran
  std::string out;     // standard output: the command's answer alone
  std::string log;     // the log lines on standard error
  std::string err;     // the rest of standard error (prompts, reports)
};

// Whether LINE has the layout of a log line ("Dec 15 10:14:20.123 [warn] ").
bool is_log_line(const std::string &line) {
  static const std::regex layout(
      "^[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
      "\\[(debug|info|notice|warn|err)\\] ");
  return std::regex_search(line, layout);
}

// Splits standard error into R's log lines and the rest.
void split_stderr(const std::string &text, run_result *r) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    (is_log_line(line) ? r->log : r->err) += line;
    start = end;
  }
}

// RFC 2440 iterated and salted S2K with SHA-1, written from the RFC: hash
// salt || password repeated until COUNT bytes, at least once in full.
std::string rfc2440_s2k(const std::vector<unsigned char> &salt,
                        unsigned char count_byte, const std::string &pw) {
  const size_t count = size_t(16 + (count_byte & 15))
                       << ((count_byte >> 4) + 6);
  std::string block(salt.begin(), salt.end());
  block += pw;
  std::string input;
  while (input.size() < count)
    input += block;
  input.resize(std::max(count, block.size()));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  EVP_Digest(input.data(), input.size(), md, &md_len, EVP_sha1(), nullptr);
  std::string hex = crypt_test::hex(md, md_len);
  for (char &c : hex)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// A well-formed Curve25519 key file (32-byte header naming TAG, the
// secret key, the public key) made with the library directly.
std::string x25519_key_file(const std::string &tag) {
  unsigned char secret[32];
  for (unsigned i = 0; i < sizeof(secret); ++i)
    secret[i] = static_cast<unsigned char>(i + 1);
  secret[0] &= 248;
  secret[31] = static_cast<unsigned char>((secret[31] & 127) | 64);
  EVP_PKEY *pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                                secret, sizeof(secret));
  unsigned char pub[32];
  size_t pub_len = sizeof(pub);
  EVP_PKEY_get_raw_public_key(pkey, pub, &pub_len);
  EVP_PKEY_free(pkey);
  std::string body = "== c25519v1: " + tag + " ==";
  body.resize(32, '\0');
  body.append(reinterpret_cast<const char *>(secret), sizeof(secret));
  body.append(reinterpret_cast<const char *>(pub), pub_len);
  return body;
}

class OneShot : public testing::Test {
 protected:
  void SetUp() override {
    write_config("");
    std::ofstream(defaults) << "";
  }

  void write_config(const std::string &extra) {
    std::ofstream(vekrc) << "DataDirectory " << (dir / "data").string()
                         << "\nSocksPort 0\n" << extra;
  }

  // Runs vek with the scratch configuration and ARGS, with INPUT as its
  // standard input; waits at most 60 s.
  run_result run(const std::vector<std::string> &args,
                 const fs::path &rc = {},
                 const std::string &input = {}) const {
    const char *build = getenv("VEK_BUILD_DIR");
    const std::string exe =
        std::string(build ? build : ".") + "/src/app/main/vek";
    std::vector<std::string> full = {exe, "-f",
                                     (rc.empty() ? vekrc : rc).string(),
                                     "--defaults-vekrc", defaults.string()};
    full.insert(full.end(), args.begin(), args.end());
    const fs::path out = dir / "stdout", err = dir / "stderr",
                   in = dir / "stdin";
    std::ofstream(in) << input;
    pid_t pid = fork();
    if (pid == 0) {
      setsid();  // no controlling terminal: prompts read standard input
      dup2(open(in.c_str(), O_RDONLY), 0);
      dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      setenv("HOME", dir.c_str(), 1);
      std::vector<char *> argv;
      for (auto &a : full)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    run_result r;
    const auto start = std::chrono::steady_clock::now();
    int st = 0;
    if (wait_until(
            "the exit", [&] { return waitpid(pid, &st, WNOHANG) == pid; },
            60s, 10ms)) {
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      r.seconds = std::chrono::duration<double>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    } else {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    r.out = slurp(out);
    split_stderr(slurp(err), &r);
    return r;
  }

  temp_dir scratch;
  fs::path dir = scratch.path(), vekrc = dir / "vekrc",
           defaults = dir / "defaults";
};

TEST_F(OneShot, HashPasswordIsTheRfc2440KeyOfAFreshSalt) {
  const std::string pw = "correct horse battery staple";
  const run_result a = run({"--hash-password", pw});
  const run_result b = run({"--hash-password", pw});
  ASSERT_EQ(0, a.status) << a.err;
  // Standard output is the answer alone.
  const std::string line = a.out;
  ASSERT_EQ(62u, line.size()) << line;
  EXPECT_EQ('\n', line.back());
  const std::string hex = line.substr(3, 58);
  EXPECT_EQ(std::string::npos, hex.find_first_not_of("0123456789ABCDEF"));
  EXPECT_EQ("60", hex.substr(16, 2));
  const auto salt = crypt_test::unhex(hex.substr(0, 16));
  EXPECT_EQ(hex.substr(18), rfc2440_s2k(salt, 0x60, pw));
  EXPECT_NE(a.out, b.out) << "the salt must be new each time";
}

TEST_F(OneShot, VerifyConfigPrintsValidUnlessQuiet) {
  struct row {
    const char *name;
    std::vector<std::string> extra;
    bool prints;
  } rows[] = {
      {"normal", {}, true},
      {"quiet", {"--quiet"}, false},
      {"hush", {"--hush"}, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args = {"--verify-config"};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    const run_result res = run(args);
    EXPECT_EQ(0, res.status) << res.out << res.err;
    EXPECT_EQ(r.prints,
              res.out.find("Configuration was valid\n") != std::string::npos)
        << res.out;
  }
}

// The program and this test come from the same compiler, whichever it is.
TEST_F(OneShot, VersionNamesTheCompilerThatBuiltIt) {
#if defined(__clang__)
  const std::string compiler =
      "clang version " + std::to_string(__clang_major__) + "." +
      std::to_string(__clang_minor__) + "." +
      std::to_string(__clang_patchlevel__);
#else
  const std::string compiler =
      "gcc version " + std::to_string(__GNUC__) + "." +
      std::to_string(__GNUC_MINOR__) + "." +
      std::to_string(__GNUC_PATCHLEVEL__);
#endif
  const run_result res = run({"--version"});
  EXPECT_EQ(0, res.status) << res.err;
  EXPECT_EQ(0u, res.out.find("Vek version 0.4.9.18.\n")) << res.out;
  const std::string last = "\nVek compiled with " + compiler + "\n";
  ASSERT_GE(res.out.size(), last.size()) << res.out;
  EXPECT_EQ(last, res.out.substr(res.out.size() - last.size())) << res.out;
}

TEST_F(OneShot, VerifyConfigRejectsAnInvalidConfiguration) {
  write_config("NoSuchOption 1\n");
  const run_result res = run({"--verify-config"});
  EXPECT_EQ(1, res.status);
  EXPECT_EQ(std::string::npos, res.out.find("Configuration was valid"));
}

TEST_F(OneShot, VerifyConfigRejectsBadPolicyLines) {
  const std::string authority =
      "DirAuthority local orport=9001 v3ident=" + std::string(40, 'A') +
      " 127.0.0.1:9030 " + std::string(40, 'B') + "\n";
  struct row {
    const char *name;
    const char *line;
    const char *message;
  } rows[] = {
      {"exit policy", "ExitPolicy accept *:80, accept nowhere:80\n",
       "Failed to parse/validate config: Error in ExitPolicy entry."},
      {"reachable OR addresses", "ReachableORAddresses 10.0.0.0/40:443\n",
       "Failed to parse/validate config: Error in ReachableORAddresses "
       "entry."},
      {"metrics port policy", "MetricsPortPolicy allow 127.0.0.1\n",
       "Failed to parse/validate config: Error in MetricsPortPolicy entry."},
      {"good lines", "ExitPolicy reject *:25, accept *:*\n"
                     "ReachableORAddresses *:443\n"
                     "MetricsPortPolicy accept 127.0.0.1\n",
       nullptr},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    write_config(authority + r.line);
    const run_result res = run({"--verify-config"});
    if (!r.message) {
      EXPECT_EQ(0, res.status) << res.out << res.err;
      continue;
    }
    EXPECT_EQ(1, res.status);
    EXPECT_NE(std::string::npos, res.log.find(r.message)) << res.log;
    EXPECT_EQ("", res.out);
  }
}

TEST_F(OneShot, DumpConfigModes) {
  std::ofstream(defaults) << "ContactInfo from the defaults file\n";
  write_config("MaxCircuitDirtiness 300\n");
  const run_result shrt = run({"--dump-config", "short"});
  const run_result full = run({"--dump-config", "full"});
  const run_result old = run({"--dump-config", "non-builtin"});
  ASSERT_EQ(0, shrt.status) << shrt.err;
  EXPECT_EQ("", shrt.err);
  EXPECT_NE(std::string::npos, shrt.out.find("MaxCircuitDirtiness 300"));
  EXPECT_EQ(std::string::npos, shrt.out.find("ContactInfo"))
      << "values the defaults file gives are not dumped in short form";
  ASSERT_EQ(0, full.status);
  EXPECT_NE(std::string::npos,
            full.out.find("ContactInfo from the defaults file"));
  EXPECT_GT(full.out.size(), shrt.out.size());
  EXPECT_EQ(0, old.status);
  EXPECT_EQ(shrt.out, old.out);
  EXPECT_EQ("'non-builtin' is deprecated; use 'short' instead.\n", old.err);

  for (const char *bad : {"", "Short", "fulll"}) {
    SCOPED_TRACE(bad);
    const run_result r = run({"--dump-config", bad});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("No valid argument to --dump-config found!\n"
              "Please select 'short' or 'full'.\n",
              r.err);
  }
}

TEST_F(OneShot, ShortDumpReadBackDumpsIdentically) {
  write_config("ContactInfo someone <someone@example.com>\n"
               "ExitPolicy reject *:25, accept *:*\n"
               "MaxCircuitDirtiness 5 minutes\n"
               "Log warn stderr\n"
               "NumEntryGuards 2\n");
  const run_result first = run({"--dump-config", "short"});
  ASSERT_EQ(0, first.status) << first.err;
  const fs::path again = dir / "vekrc.dumped";
  std::ofstream(again) << first.out;
  const run_result second = run({"--dump-config", "short"}, again);
  ASSERT_EQ(0, second.status) << second.err;
  EXPECT_EQ(first.out, second.out);
}

TEST_F(OneShot, KeyCommandArgumentsAndRoles) {
  struct row {
    const char *name;
    std::vector<std::string> args;
    const char *log_has;
    const char *err_is;  // besides the log; null: not checked
  } rows[] = {
      {"fingerprint of a bad key type", {"--list-fingerprint", "dsa"},
       "If you give a key type, you must specify 'rsa' or 'ed25519'. "
       "Exiting.",
       nullptr},
      {"fingerprint of a client", {"--list-fingerprint"},
       "Clients don't have long-term identity keys. Exiting.", nullptr},
      {"key-expiration without kind", {"--key-expiration"}, "",
       "No valid argument to --key-expiration found!\n"
       "Currently recognised arguments are: 'sign'\n"},
      {"key-expiration of a bad kind", {"--key-expiration", "auth"}, "",
       "No valid argument to --key-expiration found!\n"
       "Currently recognised arguments are: 'sign'\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    const run_result res = run(r.args);
    EXPECT_EQ(1, res.status) << res.out << res.err;
    EXPECT_NE(std::string::npos, res.log.find(r.log_has)) << res.log;
    EXPECT_EQ("", res.out);
    if (r.err_is) {
      EXPECT_EQ(r.err_is, res.err);
    }
    EXPECT_FALSE(fs::exists(dir / "data" / "keys" / "secret_id_key"))
        << "no relay key is made for a command that cannot use it";
  }
}

// A relay's keys as the one-shot commands see them: made on first use,
// printed, and the key files repaired or refused.
class RelayKeysOneShot : public OneShot {
 protected:
  void SetUp() override {
    OneShot::SetUp();
    write_config(kRelay);
  }
  static constexpr char kRelay[] =
      "ORPort 127.0.0.1:auto\nNickname oneshot\n"
      "ContactInfo test <test@example.org>\nAssumeReachable 1\n"
      "DirAuthority test orport=1 no-v2 "
      "v3ident=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 127.0.0.1:2 "
      "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\n";
  fs::path keys() const { return dir / "data" / "keys"; }
  // Every file under the data directory and its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> m;
    if (!fs::exists(dir / "data"))
      return m;
    for (const auto &e : fs::recursive_directory_iterator(dir / "data")) {
      const std::string rel = fs::relative(e.path(), dir / "data").string();
      m[rel] = e.is_regular_file() ? slurp(e.path()) : "<dir>";
    }
    return m;
  }
};

// What a script captures with $(vek COMMAND) is the answer and nothing
// else: log lines (the warning about running as root among them, in CI)
// go to standard error.
TEST_F(RelayKeysOneShot, StandardOutputHoldsOnlyTheAnswer) {
  const std::string base64 = "[A-Za-z0-9+/]{43}\\n";
  struct row {
    const char *name;
    std::vector<std::string> args;
    std::string answer;  // the whole of standard output
    bool notices;        // quiet level 0: notices are logged
  } rows[] = {
      {"hash password", {"--hash-password", "x"}, "16:[0-9A-F]{58}\\n",
       false},
      {"RSA fingerprint", {"--list-fingerprint"},
       "oneshot [0-9A-F]{4}( [0-9A-F]{4}){9}\\n", true},
      {"Ed25519 fingerprint", {"--list-fingerprint", "ed25519"},
       "oneshot " + base64, true},
      {"verify config", {"--verify-config"}, "Configuration was valid\\n",
       true},
      {"dump config", {"--dump-config", "short"},
       "([A-Za-z][A-Za-z0-9_]* [^\\n]*\\n)+", false},
      {"family key", {"--keygen-family", (dir / "fam").string()},
       "# Generated [^\\n]*\\nFamilyId " + base64, true},
      {"version", {"--version"},
       "Vek version [^\\n]*\\nVek is running on [^\\n]*\\n"
       "Vek compiled with [^\\n]*\\n",
       false},
      {"modules", {"--list-modules"},
       "relay: yes\\ndirauth: yes\\ndircache: yes\\npow: no\\n", false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    const run_result res = run(r.args);
    EXPECT_EQ(0, res.status) << res.out << res.log << res.err;
    EXPECT_TRUE(std::regex_match(res.out, std::regex(r.answer))) << res.out;
    if (r.notices) {
      EXPECT_NE(std::string::npos,
                res.log.find("[notice] Read configuration file"))
          << res.log;
    }
    if (geteuid() == 0 && r.args[0] == "--hash-password") {
      EXPECT_NE(std::string::npos, res.log.find("You are running Vek as root"))
          << res.log;
    }
  }
}

TEST_F(RelayKeysOneShot, ListFingerprintPrintsTheStoredIdentity) {
  const run_result rsa = run({"--list-fingerprint"});
  ASSERT_EQ(0, rsa.status) << rsa.out << rsa.err;
  const std::string stored = slurp(dir / "data" / "fingerprint");
  ASSERT_EQ(std::string("oneshot "), stored.substr(0, 8));
  // Printed with a space after every fourth digit.
  std::string spaced;
  for (size_t i = 0; i < 40; i += 4)
    spaced += (i ? " " : "") + stored.substr(8 + i, 4);
  EXPECT_NE(std::string::npos, rsa.out.find("oneshot " + spaced + "\n"))
      << rsa.out;
  const run_result ed = run({"--list-fingerprint", "ed25519"});
  ASSERT_EQ(0, ed.status) << ed.out << ed.err;
  const std::string ed_stored = slurp(dir / "data" / "fingerprint-ed25519");
  EXPECT_NE(std::string::npos, ed.out.find(ed_stored)) << ed.out;
  EXPECT_EQ(std::string::npos, ed.out.find(spaced))
      << "only the kind asked for";
}

// The identity key cannot be read: the command answers 1 at once, never
// stopping on a missing key.
TEST_F(RelayKeysOneShot, KeyExpirationWithoutAnIdentityAnswersOne) {
  struct row {
    const char *name;
    bool as_directory;
    const char *log;
  } rows[] = {
      {"identity key is a directory", true, "Can't read key from \""},
      {"identity key is not a key", false, "Error loading private key."},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(dir / "data");
    fs::create_directories(keys());
    fs::permissions(dir / "data", fs::perms::owner_all);
    fs::permissions(keys(), fs::perms::owner_all);
    if (r.as_directory)
      fs::create_directory(keys() / "secret_id_key");
    else
      std::ofstream(keys() / "secret_id_key") << "not a key\n";
    const auto before = files();
    const auto start = std::chrono::steady_clock::now();
    const run_result res = run({"--key-expiration", "sign"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(1, res.status) << res.out << res.err;
    EXPECT_NE(std::string::npos, res.log.find(r.log)) << res.log;
    EXPECT_EQ(std::string::npos, res.log.find("Assertion")) << res.log;
    EXPECT_EQ("", res.err) << "no report line without a certificate";
    EXPECT_EQ("", res.out);
    EXPECT_EQ(before, files());
  }
}

// Prepared key directories: what start-up of the keys says and what it
// leaves on disk.
TEST_F(RelayKeysOneShot, KeyFilesRepairedOrRefused) {
  enum prep_t { AS_DIRECTORY, NOT_A_KEY, EMPTY, NTOR_OTHER_TAG };
  struct row {
    const char *name;
    const char *file;
    prep_t prep;
    int status;
    const char *log;
  } rows[] = {
      {"identity key is a directory", "secret_id_key", AS_DIRECTORY, 1,
       "Can't read key from \""},
      {"identity key is not a key", "secret_id_key", NOT_A_KEY, 1,
       "Error loading private key."},
      {"empty identity key is made anew", "secret_id_key", EMPTY, 0,
       "You are running a new relay."},
      {"onion key is a directory", "secret_onion_key", AS_DIRECTORY, 1,
       "Can't read key from \""},
      {"onion key is not a key", "secret_onion_key", NOT_A_KEY, 1,
       "Error loading private key."},
      {"ntor key is a directory", "secret_onion_key_ntor", AS_DIRECTORY, 1,
       "Can't read key from \""},
      {"ntor key with another tag", "secret_onion_key_ntor", NTOR_OTHER_TAG,
       1, "Unexpected tag \"family\" on private key."},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(dir / "data");
    fs::create_directories(keys());
    fs::permissions(dir / "data", fs::perms::owner_all);
    fs::permissions(keys(), fs::perms::owner_all);
    const fs::path f = keys() / r.file;
    switch (r.prep) {
      case AS_DIRECTORY:
        fs::create_directory(f);
        break;
      case NOT_A_KEY:
        std::ofstream(f) << "-----BEGIN RSA PRIVATE KEY-----\n";
        break;
      case EMPTY:
        std::ofstream(f) << "";
        break;
      case NTOR_OTHER_TAG:
        std::ofstream(f, std::ios::binary) << x25519_key_file("family");
        break;
    }
    const auto before = files();
    const run_result res = run({"--list-fingerprint"});
    EXPECT_EQ(r.status, res.status) << res.out << res.err;
    EXPECT_NE(std::string::npos, res.log.find(r.log)) << res.log;
    const auto after = files();
    const std::string rel = std::string("keys/") + r.file;
    ASSERT_EQ(1u, after.count(rel));
    if (r.status == 0) {
      EXPECT_NE(before.at(rel), after.at(rel)) << "the empty key is made";
      EXPECT_EQ(1u, after.count("fingerprint"));
    } else {
      EXPECT_EQ(before.at(rel), after.at(rel)) << "a refused file is kept";
      EXPECT_EQ(0u, after.count("fingerprint"));
    }
  }
}

// The relay's option checks as the user meets them: --verify-config on a
// relay (or, where marked, a client) configuration with one change.
TEST_F(RelayKeysOneShot, RelayOptionChecks) {
  const std::string service = "HiddenServiceDir " + (dir / "hs").string() +
                              "\nHiddenServicePort 80 127.0.0.1:80\n";
  struct row {
    const char *name;
    std::string extra;
    bool relay;
    int status;
    const char *says;
  } rows[] = {
      {"relay hosting an onion service", service, true, 0,
       "Vek is currently configured as a relay and a hidden service."},
      {"accounting beside an onion service",
       service + "AccountingMax 10 GB\n", true, 0,
       "Using accounting with a hidden service and an ORPort is risky"},
      {"public relay below the least rate", "BandwidthRate 76799\n", true, 1,
       "BandwidthRate is set to 76799 bytes/second. For servers, it must be "
       "at least 76800."},
      {"public relay at the least rate", "BandwidthRate 76800\n", true, 0,
       "Configuration was valid"},
      {"bridge at its least rate", "BridgeRelay 1\nBandwidthRate 51200\n",
       true, 0, "Configuration was valid"},
      {"bridge below its least rate", "BridgeRelay 1\nBandwidthRate 51199\n",
       true, 1, "For bridge servers, it must be at least 51200."},
      {"advertised bandwidth below half", "MaxAdvertisedBandwidth 38399\n",
       true, 1,
       "MaxAdvertisedBandwidth is set to 38399 bytes/second. For servers, it "
       "must be at least 38400."},
      {"relayed rate below the least rate", "RelayBandwidthRate 76799\n", true,
       1, "RelayBandwidthRate is set to 76799 bytes/second."},
      {"relayed burst below its rate",
       "RelayBandwidthRate 300 KBytes\nRelayBandwidthBurst 200 KBytes\n", true,
       1, "RelayBandwidthBurst must be at least equal to RelayBandwidthRate."},
      {"bridge publishing to the authorities",
       "BridgeRelay 1\nPublishServerDescriptor v3,bridge\n", true, 1,
       "Bridges are not supposed to publish router descriptors to the "
       "directory authorities. Please correct your PublishServerDescriptor "
       "line."},
      {"unknown publishing kind", "PublishServerDescriptor v4\n", true, 1,
       "Unrecognized value in PublishServerDescriptor"},
      {"retired publishing kind", "PublishServerDescriptor v2\n", true, 0,
       "PublishServerDescriptor v2 has no effect, because there are no v2 "
       "directory authorities anymore."},
      {"0 or 1 in a list", "PublishServerDescriptor v3,1\n", true, 0,
       "includes 0 or 1. 0 or 1 should only be used as the sole argument."},
      {"distribution without bridge", "BridgeDistribution https\n", true, 1,
       "You set BridgeDistribution, but you didn't set BridgeRelay!"},
      {"unknown distribution method",
       "BridgeRelay 1\nBridgeDistribution moat_2\n", true, 0,
       "Unrecognized BridgeDistribution value moat_2. I'll assume you know "
       "what you are doing..."},
      {"distribution with a space",
       "BridgeRelay 1\nBridgeDistribution some where\n", true, 1,
       "Invalid BridgeDistribution value."},
      {"relay padding off", "ConnectionPadding 0\n", true, 1,
       "Relays must use 'auto' for the ConnectionPadding setting."},
      {"client padding off", "ConnectionPadding 0\n", false, 0,
       "Configuration was valid"},
      {"relay reduced padding", "ReducedConnectionPadding 1\n", true, 1,
       "Relays cannot set ReducedConnectionPadding. "},
      {"relay circuit padding off", "CircuitPadding 0\n", true, 1,
       "Relays cannot set CircuitPadding to 0. "},
      {"relay reduced circuit padding", "ReducedCircuitPadding 1\n", true, 1,
       "Relays cannot set ReducedCircuitPadding. "},
      {"unknown accounting rule", "AccountingRule most\n", true, 1,
       "AccountingRule must be 'sum', 'max', 'in', or 'out'"},
      {"accounting on day 29 of the month",
       "AccountingMax 1 GB\nAccountingStart month 29 10:00\n", true, 1,
       "Monthly accounting must begin on a day between 1 and 28"},
      {"accounting start hour 24", "AccountingStart day 24:00\n", true, 1,
       "Failed to parse accounting options. See logs for details."},
      {"accounting on day 28 of the month",
       "AccountingMax 1 GB\nAccountingStart month 28 10:00\n", true, 0,
       "Configuration was valid"},
      {"accounting unit in capitals", "AccountingStart Day 10:00\n", true, 0,
       "Configuration was valid"},
      {"DirPort without DirCache",
       "DirPort 127.0.0.1:auto\nDirCache 0\n", true, 1,
       "DirPort configured but DirCache disabled. DirPort requires "
       "DirCache."},
      {"bridge with a DirPort", "BridgeRelay 1\nDirPort 127.0.0.1:auto\n",
       true, 0, "Can't set a DirPort on a bridge relay; disabling DirPort"},
      {"bridge without DirCache", "BridgeRelay 1\nDirCache 0\n", true, 1,
       "We're a bridge but DirCache is disabled. BridgeRelay requires "
       "DirCache."},
      {"bridge without ORPort", "BridgeRelay 1\n", false, 1,
       "BridgeRelay is 1, ORPort is not set. This is an invalid "
       "combination."},
      {"bridge with an exit policy",
       "BridgeRelay 1\nExitPolicy accept *:80\n", true, 0,
       "BridgeRelay is 1, but ExitRelay is 1 or an ExitPolicy is configured."},
      {"family member that is no name", "MyFamily Relay1, not-a-name\n", true,
       1, "Invalid nickname 'not-a-name' in MyFamily line"},
      {"family without contact",
       "MyFamily 0123456789ABCDEF0123456789ABCDEF01234567\nContactInfo\n",
       true, 0, "MyFamily is set but ContactInfo is not configured."},
      {"family key that is no key", "FamilyId not-a-key\n", true, 1,
       "Invalid FamilyId not-a-key"},
      {"signing key lifetime below two slops", "SigningKeyLifetime 1 day\n",
       true, 1, "SigningKeyLifetime is too short."},
      {"link certificate lifetime below two auth slops",
       "TestingVekNetwork 1\nTestingLinkCertLifetime 5 hours\n"
       "TestingAuthKeySlop 3 hours\n",
       true, 1, "LinkCertLifetime is too short."},
      {"auth key lifetime below two link slops",
       "TestingVekNetwork 1\nTestingAuthKeyLifetime 5 hours\n"
       "TestingLinkKeySlop 3 hours\n",
       true, 1, "TestingAuthKeyLifetime is too short."},
      {"superseded ORPort", "ORPort 9001\nORPort 127.0.0.1:9001\n", true, 0,
       "Configuration port ORPort 9001 superseded by ORPort 127.0.0.1:9001"},
      {"client-only relay", "ClientOnly 1\nConnectionPadding 0\n", true, 0,
       "Configuration was valid"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    write_config(std::string(r.relay ? kRelay : "") + r.extra);
    const run_result res = run({"--verify-config"});
    EXPECT_EQ(r.status, res.status) << res.out << res.err;
    EXPECT_NE(std::string::npos, (res.out + res.log).find(r.says))
        << res.out << res.log;
  }
}

// Key generation, step by step over one key directory: each row runs one
// command after the rows above it and says what it must leave behind.
TEST_F(OneShot, KeyGenerationAndItsPassphrases) {
  const fs::path keys = dir / "data" / "keys";
  const fs::path master = keys / "ed25519_master_id_secret_key",
                 boxed = keys / "ed25519_master_id_secret_key_encrypted",
                 cert = keys / "ed25519_signing_cert",
                 family = dir / "fam.secret_family_key";
  const std::string fam = (dir / "fam").string();
  struct row {
    const char *name;
    std::vector<std::string> args;
    std::string input;       // standard input
    int status;
    const char *log_has;
    const char *out_has;     // the answer
    const char *err_has;     // on standard error, besides the log
    std::vector<fs::path> present, absent;
    bool new_signing_cert;   // the signing certificate was made again
  } rows[] = {
      {"first keygen with a passphrase from a descriptor",
       {"--keygen", "--passphrase-fd", "0"}, "secret one", 0,
       "because I don't have one", "", "", {boxed, cert}, {master}, true},
      {"a wrong passphrase fails once",
       {"--keygen", "--passphrase-fd", "0"}, "secret two", 1,
       "Wrong passphrase for", "", "", {boxed, cert}, {master}, false},
      {"an empty descriptor fails",
       {"--keygen", "--passphrase-fd", "0"}, "", 1, "Missing identity key",
       "", "", {boxed}, {master}, false},
      {"passphrases off cannot open the box and fail once",
       {"--keygen", "--no-passphrase"}, "", 1, "Wrong passphrase for", "",
       "", {boxed}, {master}, false},
      {"the right passphrase signs a new signing key",
       {"--keygen", "--passphrase-fd", "0"}, "secret one", 0,
       "you asked me to make one with --keygen", "", "", {boxed, cert},
       {master}, true},
      {"a family key", {"--keygen-family", fam}, "", 0, "", "FamilyId ", "",
       {family, dir / "fam.public_family_id"}, {}, false},
      {"a second family key with the same name is refused",
       {"--keygen-family", fam}, "", 1,
       "already exists. Refusing to overwrite existing family key.", "", "",
       {family}, {}, false},
  };
  std::string last_cert;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string family_before = slurp(family);
    const run_result res = run(r.args, {}, r.input);
    EXPECT_EQ(r.status, res.status) << res.out << res.err;
    EXPECT_LT(res.seconds, 30) << "a failure must not wait for input";
    EXPECT_NE(std::string::npos, res.log.find(r.log_has)) << res.log;
    EXPECT_NE(std::string::npos, res.out.find(r.out_has)) << res.out;
    EXPECT_EQ(std::string::npos, res.out.find("] ")) << res.out;
    EXPECT_NE(std::string::npos, res.err.find(r.err_has)) << res.err;
    for (const fs::path &p : r.present)
      EXPECT_TRUE(fs::exists(p)) << p;
    for (const fs::path &p : r.absent)
      EXPECT_FALSE(fs::exists(p)) << p;
    const std::string now_cert = slurp(cert);
    EXPECT_EQ(r.new_signing_cert, now_cert != last_cert);
    last_cert = now_cert;
    if (r.status != 0 && family_before != "<missing>") {
      EXPECT_EQ(family_before, slurp(family)) << "a refusal overwrote it";
    }
  }
}

// Without passphrases the first keygen writes the master key in the
// clear and says so.
TEST_F(OneShot, KeygenWithoutPassphraseWritesThePlainKey) {
  const run_result res = run({"--keygen", "--no-passphrase"});
  EXPECT_EQ(0, res.status) << res.out << res.err;
  EXPECT_EQ("Not encrypting the secret key.\n", res.err);
  const fs::path keys = dir / "data" / "keys";
  for (const char *name :
       {"ed25519_master_id_secret_key", "ed25519_master_id_public_key",
        "ed25519_signing_secret_key", "ed25519_signing_cert"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(keys / name));
    EXPECT_EQ(0600, mode_of((keys / name).string()));
  }
  EXPECT_FALSE(fs::exists(keys / "ed25519_master_id_secret_key_encrypted"));
  EXPECT_EQ(0700, mode_of(keys.string()));
}

// A relay's key-expiration report after a keygen: the signing
// certificate's expiry in either format, on standard error and in the log.
TEST_F(OneShot, KeyExpirationReportsTheSigningCertificate) {
  write_config("ORPort 127.0.0.1:9\nNickname oneshot\n");
  ASSERT_EQ(0, run({"--keygen", "--no-passphrase"}).status);
  struct row {
    const char *name;
    std::vector<std::string> args;
    const char *digits;  // what the time may be made of
  } rows[] = {
      {"iso8601", {"--key-expiration", "sign"}, "0123456789-: "},
      {"timestamp",
       {"--key-expiration", "sign", "--format", "timestamp"},
       "0123456789"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    const run_result res = run(r.args);
    EXPECT_EQ(0, res.status) << res.out << res.err;
    const std::string prefix = "signing-cert-expiry: ";
    ASSERT_EQ(0u, res.err.find(prefix)) << res.err;
    ASSERT_EQ('\n', res.err.back());
    const std::string when =
        res.err.substr(prefix.size(), res.err.size() - prefix.size() - 1);
    EXPECT_FALSE(when.empty());
    EXPECT_EQ(std::string::npos, when.find_first_not_of(r.digits)) << when;
    EXPECT_NE(std::string::npos, res.log.find("The signing certificate "
                                              "stored in "))
        << res.log;
  }
}

// Passphrases typed at a terminal (here: standard input, there being no
// terminal): a new one is asked twice until both agree, a wrong one is
// asked again.
TEST_F(OneShot, KeygenPassphrasesAtTheTerminal) {
  const fs::path boxed =
      dir / "data" / "keys" / "ed25519_master_id_secret_key_encrypted";
  const run_result made =
      run({"--keygen"}, {}, "one\ntwo\nthree\nthree\n");
  EXPECT_EQ(0, made.status) << made.out << made.err;
  EXPECT_NE(std::string::npos, made.err.find("Enter new passphrase:"))
      << made.err;
  EXPECT_NE(std::string::npos, made.err.find("       One more time:"))
      << made.err;
  EXPECT_EQ(1, count_of(made.err, "That didn't match.\n")) << made.err;
  EXPECT_TRUE(fs::exists(boxed));

  const run_result again = run({"--keygen"}, {}, "wrong\nthree\n");
  EXPECT_EQ(0, again.status) << again.out << again.err;
  EXPECT_EQ(2, count_of(again.err, "Enter passphrase for master key:"))
      << again.err;

  // At the end of its input a terminal answers "" for ever: one empty
  // answer ends the asking.
  const run_result gave_up = run({"--keygen"}, {}, "wrong\n");
  EXPECT_EQ(1, gave_up.status) << gave_up.out << gave_up.err;
  EXPECT_LT(gave_up.seconds, 30);
  EXPECT_EQ(2, count_of(gave_up.err, "Enter passphrase for master key:"))
      << gave_up.err;
}

// "--newpass" seals the master key again under the new passphrase; when a
// later write of the same command fails, the sealed key stays on disk.
TEST_F(OneShot, FailedNewpassKeepsTheSealedMasterKey) {
  const fs::path keys = dir / "data" / "keys";
  const fs::path boxed = keys / "ed25519_master_id_secret_key_encrypted";
  ASSERT_EQ(0, run({"--keygen"}, {}, "old\nold\n").status);
  ASSERT_TRUE(fs::exists(boxed));
  // A new signing key is needed, and the public key cannot be rewritten.
  fs::remove(keys / "ed25519_signing_cert");
  fs::create_directory(keys / "ed25519_master_id_public_key.tmp");
  const run_result res = run({"--keygen", "--newpass"}, {}, "old\nnew\nnew\n");
  EXPECT_EQ(1, res.status) << res.out << res.err;
  EXPECT_NE(std::string::npos,
            res.log.find("Couldn't write keys or cert to file."))
      << res.log;
  EXPECT_TRUE(fs::exists(boxed)) << "the only copy of the master key is gone";
  EXPECT_TRUE(fs::exists(keys / "ed25519_master_id_public_key"));
}

}  // namespace
