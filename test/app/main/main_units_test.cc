// In-process checks of start-up pieces that need no running daemon: which
// listeners make a client proxy, the sandbox permission set per role, the
// NEWNYM rate limit, signals activated by hand, and removing files at exit.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "app/config/config.h"
#include "app/config/options_lines_util.h"
#include "app/config/ports.h"
#include "app/main/dumpstats.h"
#include "app/config/proxymode.h"
#include "app/main/sandbox_filter.h"
#include "app/main/shutdown.h"
#include "app/main/signals.h"
#include "app/main/signewnym.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/cell_stats.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/netstatus.h"
#include "core/or/conn_type.h"
#include "feature/dircache/consdiffmgr.h"
#include "feature/hs/hs_config.h"
#include "feature/hs/hs_service.h"
#include "lib/buf/buffers.h"
#include "lib/encoding/confline.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "lib/sandbox/sandbox.h"
#include "support/event_base.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/siphash_key.h"
#include "support/temp_dir.h"

namespace {

using lines_field = config_line_t *or_options_t::*;

// Options installed as the process's options, with their listeners parsed
// into the configured list; undone at the end of the test.
class installed_options : public testing::Test {
 protected:
  void TearDown() override {
    config_ports_free_all();
    for (char **dir : {&o->DataDirectory_, &o->CacheDirectory_,
                       &o->KeyDirectory_})
      vek_free(*dir);
  }
  // A failed assertion here returns from this helper alone; the calling test carries on.
  void parse_ports() {
    char *msg = nullptr;
    int n_ports = 0;
    ASSERT_EQ(0, parse_listener_ports(o.get(), 0, &msg, &n_ports, nullptr))
        << (msg ? msg : "");
  }

  // Must stay declared before installed_: members are built in declaration order and installed_
  // takes o.get(). Destruction runs the other way, so the options are uninstalled while they still
  // exist.
  bare_options o;

 private:
  scoped_options installed_{o.get(), scoped_options::borrowed};
};

using ProxyMode = installed_options;

TEST_F(ProxyMode, OnlyClientTrafficListenersCount) {
  struct row_t {
    const char *name;
    lines_field field;  // null: no listener besides "SocksPort 0"
    const char *value;
    bool proxy;
  } const rows[] = {
      {"no listener", nullptr, nullptr, false},
      {"socks", &or_options_t::SocksPort_lines, "9050", true},
      {"transparent", &or_options_t::TransPort_lines, "9040", true},
      {"natd", &or_options_t::NATDPort_lines, "9041", true},
      {"dns", &or_options_t::DNSPort_lines, "5353", true},
      {"http tunnel", &or_options_t::HTTPTunnelPort_lines, "9042", false},
      {"control", &or_options_t::ControlPort_lines, "9051", false},
      {"metrics", &or_options_t::MetricsPort_lines, "9035", false},
      {"or", &or_options_t::ORPort_lines, "9001", false},
      {"dir", &or_options_t::DirPort_lines, "9030", false},
      {"ext or", &or_options_t::ExtORPort_lines, "auto", false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own options, installed over the fixture's, so a listener from one row
    // cannot make a later row pass.
    bare_options fresh;
    scoped_options installed(fresh.get(), scoped_options::borrowed);
    // Without an explicit "0" the default SOCKS listener would be opened and every row would look
    // like a proxy. The socks row is left out because it sets its own SocksPort. A null field
    // differs from SocksPort_lines too, so the "no listener" row also gets the "0".
    if (row.field != &or_options_t::SocksPort_lines)
      fresh.add(&or_options_t::SocksPort_lines, "0");
    if (row.field)
      fresh.add(row.field, row.value);
    char *msg = nullptr;
    int n_ports = 0;
    ASSERT_EQ(0,
              parse_listener_ports(fresh.get(), 0, &msg, &n_ports, nullptr))
        << (msg ? msg : "");
    EXPECT_EQ(row.proxy, proxy_mode(fresh.get()));
  }
}

// The options of a role: data, cache and key directories in a fake tree.
class SandboxSet : public installed_options {
 protected:
  // The paths are plain strings that the set is built from and asked about. SocksPort 0 removes
  // the default listener, so a test adds just the listeners its role needs.
  void SetUp() override {
    installed_options::SetUp();
    o->DataDirectory_ = vek_strdup("/vd");
    o->CacheDirectory_ = vek_strdup("/vc");
    o->KeyDirectory_ = vek_strdup("/vd/keys");
    o.add(&or_options_t::SocksPort_lines, "0");
  }
  void TearDown() override {
    sandbox_cfg_free(cfg);
    installed_options::TearDown();
  }
  // Builds cfg from the options as they are at this point, so a test has to set its role and file
  // options first. The tests then query cfg alone.
  void build() {
    parse_ports();
    // A relay has opened its consensus-diff store before the set is built
    // (a store that cannot open ends the process): one somewhere real.
    temp_dir diff_store;
    // The cache directory is swapped for a real one just while the store is configured, then put
    // back before sandbox_init_filter reads the options. Otherwise the set would list the
    // temporary directory and the "/vc" checks would fail.
    char *cache_dir = o->CacheDirectory_;
    o->CacheDirectory_ = vek_strdup(diff_store.path().c_str());
    ASSERT_EQ(0, consdiffmgr_configure());
    vek_free(o->CacheDirectory_);
    o->CacheDirectory_ = cache_dir;
    cfg = sandbox_init_filter(o.get());
    // Closes the store before diff_store goes out of scope, and before the assertion so that it
    // also happens when no set was built.
    consdiffmgr_free_all();
    ASSERT_NE(nullptr, cfg);
  }
  bool opens(const char *path) const {
    return sandbox_cfg_allows(cfg, SANDBOX_ACCESS_OPEN, path);
  }
  bool renames(const char *from, const char *to) const {
    return sandbox_cfg_allows(cfg, SANDBOX_ACCESS_RENAME, from, to);
  }
  bool stats(const char *path) const {
    return sandbox_cfg_allows(cfg, SANDBOX_ACCESS_STAT, path);
  }

  // As a member it exists before SetUp and build run, so messages logged while the set is built
  // can be checked afterwards.
  log_capture logs;  // also starts logging, whose files the set lists
  sandbox_cfg_t *cfg = nullptr;
};

TEST_F(SandboxSet, ClientGetsCachesStateAndSocketsButNoKeys) {
  o.add(&or_options_t::ControlSocket, "/run/vek/ctl");
  build();
  EXPECT_TRUE(sandbox_cfg_allows(cfg, SANDBOX_ACCESS_OPENAT,
                                 "/vc/cached-status"));
  EXPECT_TRUE(opens("/vc/cached-consensus"));
  // Files are replaced by writing a ".tmp" and renaming it over the real name, so the set needs
  // three permissions: opening both names and the rename between them.
  EXPECT_TRUE(opens("/vc/cached-consensus.tmp"));
  EXPECT_TRUE(renames("/vc/cached-consensus.tmp", "/vc/cached-consensus"));
  EXPECT_TRUE(renames("/vc/cached-microdescs.new", "/vc/cached-microdescs"));
  // The suffix is added even to a name that already ends in ".tmp", which gives the doubled form.
  EXPECT_TRUE(opens("/vc/cached-extrainfo.tmp.tmp"));
  EXPECT_TRUE(stats("/vc/cached-extrainfo.new"));
  EXPECT_TRUE(opens("/vd/state"));
  EXPECT_TRUE(renames("/vd/state.tmp", "/vd/state"));
  EXPECT_TRUE(opens("/vd/key-pinning-journal"));
  EXPECT_TRUE(opens("/vd/control_auth_cookie"));
  EXPECT_TRUE(opens("/vd/extended_orport_auth_cookie"));
  EXPECT_TRUE(opens("/etc/resolv.conf"));
  EXPECT_TRUE(opens("/dev/urandom"));
  EXPECT_TRUE(stats("/vd"));
  EXPECT_TRUE(stats("/vd/lock"));
  EXPECT_TRUE(sandbox_cfg_allows(cfg, SANDBOX_ACCESS_OPENDIR, "/run/vek"));
  EXPECT_TRUE(sandbox_cfg_allows(cfg, SANDBOX_ACCESS_CHMOD, "/run/vek/ctl"));
  EXPECT_TRUE(sandbox_cfg_allows(cfg, SANDBOX_ACCESS_CHOWN, "/run/vek/ctl"));

  // The other half of the role check: the relay and authority tests below expect these same files
  // to be permitted, so a rule that leaks out of its role's branch fails here.
  for (const char *absent :
       {"/vd/keys/secret_id_key", "/vd/keys/ed25519_signing_cert",
        "/vd/stats/dirreq-stats", "/vd/approved-routers",
        "/vd/fingerprint", "/vd/networkstatus-bridges"}) {
    SCOPED_TRACE(absent);
    EXPECT_FALSE(opens(absent));
  }
}

TEST_F(SandboxSet, RelayAddsItsKeysStatisticsAndFingerprints) {
  // The OR listener is what turns these options into a relay's; nothing else about the role is
  // set.
  o.add(&or_options_t::ORPort_lines, "9001");
  o->ServerDNSResolvConfFile = vek_strdup("/etc/vek-resolv.conf");
  build();
  // Freed by hand because TearDown releases just the three directory strings. It has to wait until
  // build has read the option.
  vek_free(o->ServerDNSResolvConfFile);
  for (const char *name :
       {"/vd/keys/secret_id_key", "/vd/keys/secret_onion_key_ntor",
        "/vd/keys/ed25519_master_id_secret_key",
        "/vd/keys/ed25519_signing_cert", "/vd/stats/dirreq-stats",
        "/vd/stats/hidserv-v3-stats", "/vd/fingerprint",
        "/vd/hashed-fingerprint", "/vd/router-stability"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(opens(name));
    // Each name is checked together with its temporary twin, as "/vd/fingerprint.tmp" to
    // "/vd/fingerprint".
    const std::string tmp = std::string(name) + ".tmp";
    EXPECT_TRUE(renames(tmp.c_str(), name));
  }
  // Written through ".tmp" but never renamed by this set.
  EXPECT_TRUE(opens("/vd/keys/ed25519_signing_public_key.tmp"));
  EXPECT_FALSE(renames("/vd/keys/ed25519_signing_public_key.tmp",
                       "/vd/keys/ed25519_signing_public_key"));
  EXPECT_TRUE(opens("/vd/keys/secret_onion_key.old"));
  // Key rotation moves the current onion key aside under ".old", so this rename runs between two
  // lasting names and not from a ".tmp".
  EXPECT_TRUE(renames("/vd/keys/secret_onion_key",
                      "/vd/keys/secret_onion_key.old"));
  EXPECT_TRUE(renames("/vd/keys/secret_id_key.old.tmp",
                      "/vd/keys/secret_id_key.old"));
  EXPECT_TRUE(stats("/vd/keys"));
  EXPECT_TRUE(stats("/vd/stats/dirreq-stats"));
  EXPECT_TRUE(opens("/etc/vek-resolv.conf"));
  EXPECT_TRUE(opens("/etc/resolv.conf"));  // a relay always may
  EXPECT_FALSE(opens("/vd/my-consensus-ns"));  // not an authority
}

TEST_F(SandboxSet, AuthorityAddsConsensusFilesAndBandwidthFile) {
  o.add(&or_options_t::ORPort_lines, "9001");
  // The authority flags come on top of the OR listener, so this role keeps the relay's files as
  // well; the last check of the test covers that with the identity key.
  o->AuthoritativeDirectory = 1;
  o->V3AuthoritativeDirectory = 1;
  o->BridgeAuthoritativeDir = 1;
  o->V3BandwidthsFile = vek_strdup("/srv/bw");
  build();
  vek_free(o->V3BandwidthsFile);
  EXPECT_TRUE(logs.has(LOG_NOTICE,
                       "Adding V3BandwidthsFile /srv/bw to sandboxing set."));
  EXPECT_TRUE(opens("/srv/bw"));
  EXPECT_TRUE(opens("/vd/approved-routers"));
  EXPECT_TRUE(opens("/vd/my-consensus-ns.tmp"));
  EXPECT_TRUE(renames("/vd/my-consensus-microdesc.tmp",
                      "/vd/my-consensus-microdesc"));
  // A second step for a finished consensus: it arrives as "my-consensus-ns" from its ".tmp" and
  // may later be moved on to the transparency name.
  EXPECT_TRUE(renames("/vd/my-consensus-ns", "/vd/consensus-transparency-ns"));
  EXPECT_TRUE(renames("/vd/my-consensus-microdesc",
                      "/vd/consensus-transparency-microdesc"));
  EXPECT_TRUE(renames("/vd/networkstatus-bridges.tmp",
                      "/vd/networkstatus-bridges"));
  EXPECT_TRUE(opens("/vd/keys/secret_id_key"));
}

TEST_F(SandboxSet, OnionServiceFilesAndDirectories) {
  // Unlike "/vd" this has to be a real place, because loading the service's keys works on actual
  // files.
  temp_dir tmp;
  const std::string dir = tmp.sub("hs");
  config_line_append(&o->HiddenServiceOptions, "HiddenServiceDir",
                     dir.c_str());
  config_line_append(&o->HiddenServiceOptions, "HiddenServicePort", "80");
  // The hash key has to be installed before hs_service_init creates the maps that use it.
  test_install_siphash_key();  // the service map and option managers
  hs_service_init();
  ASSERT_EQ(0, hs_config_service_all(o.get(), 0));
  // The services must be configured and loaded before build, since the set takes its onion service
  // paths from them. They can be freed right after it, as the checks below ask cfg and use the
  // local path strings.
  ASSERT_EQ(0, hs_service_load_all_keys());
  build();
  hs_service_free_all();
  config_free_lines(o->HiddenServiceOptions);
  for (const char *name :
       {"/hostname", "/hs_ed25519_secret_key", "/hs_ed25519_public_key"}) {
    SCOPED_TRACE(name);
    const std::string file = dir + name, tmp_file = file + ".tmp";
    EXPECT_TRUE(opens(file.c_str()));
    EXPECT_TRUE(renames(tmp_file.c_str(), file.c_str()));
  }
  const std::string clients = dir + "/authorized_clients";
  EXPECT_TRUE(stats(dir.c_str()));
  EXPECT_TRUE(stats(clients.c_str()));
  EXPECT_TRUE(sandbox_cfg_allows(cfg, SANDBOX_ACCESS_OPENDIR, clients.c_str()));
}

TEST(Dumpstats, ConnectionsCellsBandwidthAndMemory) {
  scoped_options options;  // the history dump cleans by RephistTrackTime
  log_capture logs;  // takes debug: the dump is still logged at info
  const time_t now = time(nullptr);
  connection_t *conn = connection_new(CONN_TYPE_EXIT, AF_INET);
  // The connection has no socket, which the dump shows as "socket -1"; it is marked as linked to
  // stand in the connection array without one.
  conn->linked = 1;
  conn->created_at = now - 7;
  // The dump reports ages relative to the time it is given: now - 3 reads as "3 secs ago" and now
  // - 4 as "4 secs ago".
  conn->last_read_allowed_at = now - 3;
  conn->last_write_allowed_at = now - 4;
  buf_add(conn->inbuf, "hello", 5);
  ensure_event_base();
  ASSERT_EQ(0, connection_add(conn));
  // Two packaged cells holding 498 bytes average 249 each, half of a full 498-byte payload, hence
  // the 50.000% expected below.
  stats_n_data_cells_packaged = 2;
  stats_n_data_bytes_packaged = 498;

  // The second time lies 10 seconds back and supplies the divisor in the "0/10" bandwidth lines.
  dumpstats(now, now - 10);
  // The index is read while the connection is still in the array; the expected lines are built
  // from it after the removal.
  const int index = conn->conn_array_index;
  connection_remove(conn);
  connection_free(conn);
  // These counters are global to the process, so they are put back for the tests that follow.
  stats_n_data_cells_packaged = stats_n_data_bytes_packaged = 0;

  const std::string prefix = "Conn " + std::to_string(index);
  // These are fragments to search for, not whole messages, so variable parts such as the inbuf's
  // allocated length stay out of the comparison.
  for (const std::string &line :
       {std::string("Dumping stats:"),
        prefix + " (socket -1) is a Exit connection",
        prefix + ": 5 bytes waiting on inbuf (len ",
        std::string(", last read 3 secs ago)"),
        prefix + ": 0 bytes waiting on outbuf (len 0, last written 4 secs "
                 "ago)",
        std::string("Cells processed: 0 padding\n                 0 create"),
        std::string("Average packaged cell fullness: 50.000%"),
        std::string("Average bandwidth: 0/10 = 0 bytes/sec reading"),
        std::string("Average bandwidth: 0/10 = 0 bytes/sec writing"),
        std::string("--------------- Dumping memory information:"),
        std::string("In rephist: 0 used by 0 Veks.")}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(logs.has(LOG_INFO, line));
  }
  // No delivered cells were counted, so there is no average to print and the line is left out.
  EXPECT_FALSE(logs.has("Average delivered cell fullness"));
  EXPECT_FALSE(logs.has(LOG_DEBUG, "Dumping stats:"));
}

// NEWNYM needs the event base for its deferred run.
class Signewnym : public installed_options {
 protected:
  static void SetUpTestSuite() {
    // The event base is shared by the whole process and may already exist, either from
    // ensure_event_base or from another suite that inherits this function.
    if (!vek_libevent_is_initialized()) {
      vek_libevent_cfg_t cfg{};
      vek_libevent_initialize(&cfg);
    }
  }
  void TearDown() override {
    // Clears NEWNYM state between tests, so that a request still waiting in one cannot run in the
    // next. It comes before the options are taken down.
    signewnym_free_all();
    installed_options::TearDown();
  }
};

TEST_F(Signewnym, IgnoredWithoutAClientListener) {
  o.add(&or_options_t::SocksPort_lines, "0");
  parse_ports();
  log_capture logs;
  // The epoch counter outlives a single test, so the tests compare against its starting value and
  // not against fixed numbers.
  const unsigned epoch = get_signewnym_epoch();
  do_signewnym(time(nullptr));
  EXPECT_EQ(epoch, get_signewnym_epoch());
  EXPECT_TRUE(logs.has(LOG_INFO,
                       "Ignoring SIGNAL NEWNYM because client functionality "
                       "is disabled."));
}

TEST_F(Signewnym, AtMostOnePer10SecondsAndTheRestDeferred) {
  parse_ports();  // the default SOCKS listener
  const time_t now = time(nullptr);
  const unsigned epoch = get_signewnym_epoch();
  // Dated 9 seconds back, so the 10-second window ends at now + 1 and the wait for the deferred
  // run stays short.
  do_signewnym(now - 9);
  EXPECT_EQ(epoch + 1, get_signewnym_epoch());
  // Inside the window: deferred to its end (one second from now), once.
  do_signewnym(now);
  do_signewnym(now);
  EXPECT_EQ(epoch + 1, get_signewnym_epoch());
  log_capture logs;
  // One pass of the loop may return after serving some other event, so it is repeated until the
  // epoch moves. The limit of 50 passes keeps a lost request from looping forever.
  for (int i = 0; i < 50 && get_signewnym_epoch() == epoch + 1; ++i)
    vek_libevent_run_event_loop(vek_libevent_get_base(), 1);
  EXPECT_EQ(epoch + 2, get_signewnym_epoch());
  // Two requests were deferred but one run is logged: the second joined the one already waiting.
  EXPECT_EQ(1, logs.count_message(LOG_INFO, "Honoring delayed NEWNYM request"));
}

TEST_F(Signewnym, RequestsInsideTheWindowWaitForItsEnd) {
  parse_ports();
  const time_t now = time(nullptr);
  const unsigned epoch = get_signewnym_epoch();
  struct row_t {
    const char *name;
    // Times are handed to do_signewnym, so the test needs no sleeping. The delay is what remains
    // of the window: 10 - 3 = 7 seconds, then 10 - 5 = 5.
    time_t at;               // seconds after the first NEWNYM
    const char *delay_text;  // the rate-limiting notice, or null
    unsigned epochs_after;   // NEWNYMs carried out so far
  };
  // The rows build on each other and must keep their order, since every later time is measured
  // against the NEWNYM of the first row. The event loop does not run here, so the second epoch
  // comes from the direct call at 10 seconds and not from the deferred request.
  const row_t rows[] = {
      {"first", 0, nullptr, 1},
      {"3 seconds later", 3,
       "Rate limiting NEWNYM request: delaying by 7 second(s)", 1},
      {"again while one waits", 5,
       "Rate limiting NEWNYM request: delaying by 5 second(s)", 1},
      {"the window is over", 10, nullptr, 2},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row, so the notice of an earlier row cannot satisfy or spoil the
    // check of a later one.
    log_capture logs;
    do_signewnym(now + row.at);
    EXPECT_EQ(epoch + row.epochs_after, get_signewnym_epoch());
    if (row.delay_text)
      EXPECT_TRUE(logs.has_message(LOG_NOTICE, row.delay_text)) << logs.dump();
    else
      EXPECT_FALSE(logs.has("Rate limiting")) << logs.dump();
  }
}

// The controller's pseudo-signals, and every signal when the system's are
// left alone, reach their action only through activate_signal.
class ActivateSignal : public Signewnym {
 protected:
  void SetUp() override {
    Signewnym::SetUp();
    // Has to be set before handle_signals, which sets up the signals according to this option.
    o->DisableSignalHandlers = 1;  // the test process keeps its signals
    handle_signals();
  }
  void TearDown() override {
    signals_free_all();
    // Network participation is process-wide and the test switches it off, so it is restored even
    // when an assertion ends the test early.
    set_network_participation(true);
    Signewnym::TearDown();
  }
  static void run_loop() {
    // The 1 asks for a single pass, so control returns to the test once the activated event has
    // been handled.
    vek_libevent_run_event_loop(vek_libevent_get_base(), 1);
  }
};

TEST_F(ActivateSignal, ActionsRunFromTheLoopNotTheCaller) {
  log_capture logs;
  set_network_participation(true);
  activate_signal(SIGDORMANT);
  // Checked between activation and the loop pass: activate_signal may only mark the event, and the
  // action itself waits for run_loop.
  EXPECT_TRUE(is_participating_on_network()) << "acted inside the caller";
  run_loop();
  EXPECT_FALSE(is_participating_on_network());
  EXPECT_TRUE(logs.has(LOG_NOTICE,
                       "Going dormant because of controller request."));

  activate_signal(SIGACTIVE);
  run_loop();
  EXPECT_TRUE(is_participating_on_network());

  // Drops the messages of the two real signals, so the size check below counts just what the
  // unknown number logs.
  logs.clear();
  activate_signal(999);  // no row: nothing happens
  EXPECT_EQ(0u, logs.size());
}

TEST(RemoveFile, OnlyAFailureOtherThanAMissingFileWarns) {
  temp_dir dir;
  const std::string file = dir.put("vek.pid", "1\n");
  const std::string subdir = dir.sub("sub");
  // dir.sub only builds a path, so the directory has to be created here.
  ASSERT_EQ(0, mkdir(subdir.c_str(), 0700));
  struct row_t {
    const char *name;
    const char *path;
    bool warns;
  } const rows[] = {
      {"no path", nullptr, false},
      {"existing file", file.c_str(), false},
      {"missing file", file.c_str(), false},  // removed by the row above
      {"directory", subdir.c_str(), true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    vek_remove_file(row.path);
    if (row.path && !row.warns) {
      // slurp returns this marker when the file is not there, which proves the removal for the
      // second row and holds trivially for the third.
      EXPECT_EQ("<missing>", slurp(row.path));
    }
    const captured_log_t *warning = logs.find("Couldn't unlink ");
    ASSERT_EQ(row.warns, warning != nullptr);
    if (warning) {
      EXPECT_EQ(LOG_WARN, warning->severity);
      EXPECT_EQ(LD_FS, warning->domain);
      // Position 0 means the message starts with this text; the system's error description follows
      // the colon and is left unchecked because its wording varies.
      EXPECT_EQ(0u, warning->msg.find("Couldn't unlink " + subdir + ": "));
    }
  }
}

}  // namespace
