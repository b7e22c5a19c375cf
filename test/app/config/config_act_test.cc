// Acting on options in a running daemon: the listener transaction (open,
// keep, close; bind failures and refused descriptor limits roll back to
// the old options and listeners; DisableNetwork), and the main loop's block
// in the state file. One daemon per process: the options, listeners, lock
// and state persist from test to test, as they would across reloads.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_fmt.h"
#include "app/config/ports.h"
#include "app/config/statefile.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_sys.h"
#include "core/mainloop/netstatus.h"
#include "core/or/conn_type.h"
#include "feature/stats/bwhist.h"
#include "feature/hs/hs_service.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/held_port.h"
#include "support/open_listeners.h"
#include "support/temp_dir.h"

namespace {

// The option blocks of the other tests (without hooks: crypto's would
// install a key of its own), and the main loop's row with its state block.
void install_subsystems() {
  // The rows and the table are static so that the pointers handed over stay valid after this
  // function returns.
  static const subsys_fns_t crypto_row = option_block_row(
      "crypto", sys_crypto.level, sys_crypto.options_format);
  static const subsys_fns_t dos_row =
      option_block_row("dos", 21, &dos_options_fmt);
  static const subsys_fns_t dirauth_row =
      option_block_row("dirauth", 70, &dirauth_options_fmt);
  static const subsys_fns_t *const table[] = {&crypto_row, &sys_mainloop,
                                              &dos_row, &dirauth_row};
  // The count must match the number of rows in the table.
  subsystems_set_table(table, 4);
  test_install_siphash_key();
}

// Shares one daemon between the tests: set-up installs a SOCKS and a control listener on automatic
// ports, and tests that change this set put it back before they end. A test that leaves other
// options behind would change what the next one starts from.
struct ActingOnOptions : testing::Test {
  static void SetUpTestSuite() {
    init_logging(1);
    install_subsystems();
    hs_service_init();  // as at start-up
    dir = new temp_dir();
    bwhist_init();  // as at start-up, before the state is loaded
    std::string msg;
    ASSERT_EQ(0, install("SocksPort 127.0.0.1:auto\n"
                         "ControlPort 127.0.0.1:auto\n",
                         &msg))
        << msg;
  }
  // The directory goes last because it holds the data directory and the log file that the daemon
  // uses while it is being torn down.
  static void TearDownTestSuite() {
    connection_free_all();
    or_state_free_all();
    bwhist_free_all();
    hs_service_free_all();
    config_free_all();
    delete dir;
    dir = nullptr;
  }

  // Loads TEXT (with the test's data directory and log file) as a running
  // daemon would on a reload. Returns the loader's result and its message.
  static int install(const std::string &text, std::string *msg_out) {
    // The data directory and the log file are the same in each install, so a reload differs from
    // the previous one just by TEXT.
    const std::string cf = "DataDirectory " + dir->sub("data") +
                           "\nLog notice file " + dir->sub("log") + "\n" +
                           text;
    char *msg = nullptr;
    const int r = options_init_from_string(nullptr, cf.c_str(), CMD_RUN,
                                           nullptr, &msg);
    *msg_out = msg ? msg : "";
    // Freed after the copy above; on paths that set no message it is still null.
    vek_free(msg);
    return r;
  }

  // Looks at the parsed port configuration, not at open sockets; the rollback test checks both,
  // since either could be left behind alone.
  static bool configured(int type) {
    const smartlist_t *ports = get_configured_ports();
    for (int i = 0; i < smartlist_len(ports); ++i) {
      if (static_cast<const port_cfg_t *>(smartlist_get(ports, i))->type ==
          type)
        return true;
    }
    return false;
  }
  // The log file grows over the whole suite, so a text found here may come from an earlier
  // install. Tests that need to know about new messages compare counts.
  static std::string log_text() { return slurp(dir->sub("log")); }

  static temp_dir *dir;
};
temp_dir *ActingOnOptions::dir = nullptr;

TEST_F(ActingOnOptions, FirstInstallOpensTheConfiguredListeners) {
  ASSERT_EQ(1u, open_listeners(CONN_TYPE_AP_LISTENER).size());
  ASSERT_EQ(1u, open_listeners(CONN_TYPE_CONTROL_LISTENER).size());
  EXPECT_EQ(2u, open_listeners().size());
  // The OOS thresholds follow the descriptor limit obtained.
  const or_options_t *o = get_options();
  EXPECT_GT(o->ConnLimit_, 0);
  // The high mark leaves a reserve of one twentieth, at most 64: a limit of 1000 gives 950, and
  // 4096 gives 4032 because 204 is cut to 64.
  EXPECT_EQ(o->ConnLimit_ - std::min(o->ConnLimit_ / 20, 64),
            o->ConnLimit_high_thresh);
  // Divides before multiplying, so the remainder is lost: 1000 gives 750, and 1023 gives 765.
  EXPECT_EQ(o->ConnLimit_ / 4 * 3, o->ConnLimit_low_thresh);
  EXPECT_FALSE(net_is_disabled());
}

TEST_F(ActingOnOptions, ReloadKeepsClosesAndOpensListeners) {
  // Taken before the reload so that identity can be compared afterwards: a kept listener must be
  // the same object, not a new one of the same type.
  connection_t *control = open_listeners(CONN_TYPE_CONTROL_LISTENER).at(0);
  connection_t *socks = open_listeners(CONN_TYPE_AP_LISTENER).at(0);
  std::string msg;
  ASSERT_EQ(0, install("SocksPort 0\nControlPort 127.0.0.1:auto\n"
                       "HTTPTunnelPort 127.0.0.1:auto\n",
                       &msg))
      << msg;
  // An "auto" port in the new text matches the listener already open, so control connections keep
  // their port across a reload.
  EXPECT_EQ(control, open_listeners(CONN_TYPE_CONTROL_LISTENER).at(0));
  EXPECT_TRUE(open_listeners(CONN_TYPE_AP_LISTENER).empty());
  // The closed listener is marked rather than freed at once, which is why the old pointer can
  // still be read here.
  EXPECT_NE(0, socks->marked_for_close);
  EXPECT_EQ(1u, open_listeners(CONN_TYPE_AP_HTTP_CONNECT_LISTENER).size());
  // Back to the first set for the tests that follow.
  ASSERT_EQ(0, install("SocksPort 127.0.0.1:auto\n"
                       "ControlPort 127.0.0.1:auto\n",
                       &msg))
      << msg;
  EXPECT_EQ(1u, open_listeners(CONN_TYPE_AP_LISTENER).size());
  EXPECT_TRUE(open_listeners(CONN_TYPE_AP_HTTP_CONNECT_LISTENER).empty());
}

// One text asks for three things: a SOCKS port that cannot be bound, a control port that already
// exists and a new tunnel port that can be opened. The failure must undo the last and leave the
// first two as they were.
TEST_F(ActingOnOptions, PortInUseRollsBackToTheOldOptionsAndListeners) {
  // Holds its port until the test ends, so it is still in use when install tries to bind it.
  held_port taken;
  ASSERT_NE(0, taken.port());
  const or_options_t *before = get_options();
  std::string msg;
  EXPECT_EQ(-4, install("SocksPort 127.0.0.1:" + std::to_string(taken.port()) +
                            "\nControlPort 127.0.0.1:auto\n"
                            "HTTPTunnelPort 127.0.0.1:auto\n",
                        &msg));
  EXPECT_NE(std::string::npos,
            msg.find("Failed to bind one of the listener ports."))
      << msg;
  // The old options stay, with their ports and listeners.
  EXPECT_EQ(before, get_options());
  EXPECT_FALSE(configured(CONN_TYPE_AP_HTTP_CONNECT_LISTENER));
  EXPECT_TRUE(configured(CONN_TYPE_AP_LISTENER));
  EXPECT_TRUE(open_listeners(CONN_TYPE_AP_HTTP_CONNECT_LISTENER).empty());
  EXPECT_EQ(1u, open_listeners(CONN_TYPE_AP_LISTENER).size());
  EXPECT_EQ(1u, open_listeners(CONN_TYPE_CONTROL_LISTENER).size());
  // Shows that the tunnel listener really had been opened before the rollback closed it; without
  // this, the empty list above could also mean that it was never tried.
  EXPECT_NE(std::string::npos,
            log_text().find("Closing partially-constructed HTTP tunnel "
                            "listener connection (ready) on 127.0.0.1:"));
}

TEST_F(ActingOnOptions, RefusedConnLimitKeepsTheOldOptions) {
  rlimit rl;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
  // The test asks for one descriptor more than the hard limit, for example 4097 where the limit is
  // 4096. That needs a finite limit whose successor still fits an int.
  if (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= rlim_t(INT_MAX))
    GTEST_SKIP() << "no descriptor limit the options could exceed";
  const or_options_t *before = get_options();
  std::string msg;
  EXPECT_EQ(-4, install("SocksPort 127.0.0.1:auto\nControlPort "
                        "127.0.0.1:auto\nConnLimit " +
                            std::to_string(rl.rlim_max + 1) + "\n",
                        &msg));
  EXPECT_NE(std::string::npos,
            msg.find("Problem with ConnLimit value. See logs for details."))
      << msg;
  EXPECT_EQ(before, get_options());
  // No text installed by this suite sets ConnLimit successfully, so this is the value from before
  // the refused reload.
  EXPECT_EQ(1000, get_options()->ConnLimit);
}

TEST_F(ActingOnOptions, DisableNetworkKeepsOnlyControlListeners) {
  std::string msg;
  ASSERT_EQ(0, install("SocksPort 127.0.0.1:auto\nControlPort "
                       "127.0.0.1:auto\nDisableNetwork 1\n",
                       &msg))
      << msg;
  EXPECT_TRUE(net_is_disabled());
  // The SOCKS port is still in the text, so its listener is closed because of DisableNetwork and
  // not for lack of configuration.
  EXPECT_TRUE(open_listeners(CONN_TYPE_AP_LISTENER).empty());
  EXPECT_EQ(1u, open_listeners(CONN_TYPE_CONTROL_LISTENER).size());
  EXPECT_NE(std::string::npos,
            log_text().find("DisableNetwork is set. Vek will not make or "
                            "accept non-control network connections."));
  ASSERT_EQ(0, install("SocksPort 127.0.0.1:auto\n"
                       "ControlPort 127.0.0.1:auto\n",
                       &msg))
      << msg;
  // Clearing the option by leaving it out must reopen the SOCKS listener, which also restores the
  // set for later tests.
  EXPECT_FALSE(net_is_disabled());
  EXPECT_EQ(1u, open_listeners(CONN_TYPE_AP_LISTENER).size());
}

// Continues one character after each match, so overlapping occurrences count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1))
    ++n;
  return n;
}

// Each row is a reload judged against the row before it, so their order matters. A warning is due
// when a risk appears that the previous options did not have, yet its text names each risk present
// now. Turning SafeLogging to relay while info logging stays as it was is one new risk, but the
// message gives both reasons.
TEST_F(ActingOnOptions, SensitiveLogWarningComesWithEachNewRisk) {
  const std::string ports =
      "SocksPort 127.0.0.1:auto\nControlPort 127.0.0.1:auto\n";
  // The info log is a second file beside the notice log that install configures; the warnings are
  // counted in the notice log.
  const std::string info = "Log info file " + dir->sub("info-log") + "\n";
  const std::string kWarning = "Your log may contain sensitive information - ";
  const char *kBoth = "you disabled SafeLogging, and you're logging more "
                      "than \"notice\"";
  struct row_t {
    const char *name;
    std::string extra;
    const char *why;  // null: no warning
  };
  const row_t rows[] = {
      {"SafeLogging turned off", "SafeLogging 0\n", "you disabled SafeLogging"},
      {"SafeLogging still off", "SafeLogging 0\n", nullptr},
      {"info added, SafeLogging off", "SafeLogging 0\n" + info, kBoth},
      {"nothing new", "SafeLogging 0\n" + info, nullptr},
      {"SafeLogging back on, still info", info, nullptr},
      {"notice again", "", nullptr},
      {"info added", info, "you're logging more than \"notice\""},
      {"SafeLogging relay at unchanged info", "SafeLogging relay\n" + info,
       kBoth},
      {"back to the start", "", nullptr},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Counted before the install, because warnings of earlier rows remain in the file.
    const size_t before = count_of(log_text(), kWarning);
    std::string msg;
    ASSERT_EQ(0, install(ports + row.extra, &msg)) << msg;
    const std::string text = log_text();
    // The difference isolates this reload: exactly one new warning, or none.
    EXPECT_EQ(row.why ? 1u : 0u, count_of(text, kWarning) - before);
    if (row.why) {
      EXPECT_NE(std::string::npos,
                text.find(kWarning + row.why + ". Don't log unless it serves "
                          "an important reason. Overwrite the log afterwards."))
          << text;
    }
  }
}

TEST_F(ActingOnOptions, ClientOnlyKnowsItHasNoLowPortsToKeep) {
  // The user switch needs the indicator; the relay parser skips ClientOnly.
  config_ports_free_all();
  // With the ports freed the answer is -1, not yet known; this makes the 0 below a result of the
  // parse and not a leftover.
  ASSERT_EQ(-1, ports_have_low_ports());
  // A separate object that is never installed, so the daemon's own options keep ClientOnly
  // unchanged.
  or_options_t *client = options_new();
  options_init(client);
  client->ClientOnly = 1;
  char *msg = nullptr;
  int n_ports = 0;
  ASSERT_EQ(0, parse_listener_ports(client, 1, &msg, &n_ports, nullptr));
  // Known now, and there are none: 0 differs from the -1 above.
  EXPECT_EQ(0, ports_have_low_ports());
  or_options_free(client);
  // The installed options' ports again.
  ASSERT_EQ(0, parse_listener_ports(get_options_mutable(), 0, &msg, &n_ports,
                                    nullptr));
  EXPECT_TRUE(configured(CONN_TYPE_AP_LISTENER));
}

// Follows the block through a full round: read from a handwritten file, changed in memory, saved,
// and read again. The values in the file differ from those set later, so a stale block cannot pass
// for a saved one.
TEST_F(ActingOnOptions, StateFileKeepsTheMainLoopBlock) {
  const std::string path = dir->sub("data") + "/state";
  or_state_free_all();
  // A consistent build-time history, which the model writes back as is.
  dir->put("data/state",
           "CircuitBuildAbandonedCount 3\n"
           "CircuitBuildTimeBin 5 1\n"
           "TotalBuildTimes 4\n"
           "Guard in=x rsa_id=AAAA\n"
           "Dormant 1\n"
           "MinutesSinceUserActivity 5\n");
  ASSERT_EQ(0, or_state_load());
  // From "Dormant 1" in the file.
  EXPECT_FALSE(is_participating_on_network());

  set_network_participation(true);
  // 150 seconds are two whole minutes, so the file must say 2 in place of the 5 it was loaded
  // with. Up to 29 seconds may pass before the save without changing that.
  reset_user_activity(time(nullptr) - 150);
  or_state_mark_dirty(get_or_state(), 0);
  ASSERT_EQ(0, or_state_save(time(nullptr)));
  const std::string text = slurp(path);
  // The block's keys sort among the others, ignoring case.
  std::vector<size_t> positions;
  // The leading newline ties each key to the start of a line, and the trailing one, where present,
  // fixes the whole value. Listed in the order the file must have.
  for (const char *line :
       {"\nCircuitBuildAbandonedCount 3\n", "\nDormant 0\n", "\nGuard ",
        "\nLastWritten ", "\nMinutesSinceUserActivity 2\n",
        "\nVekVersion "}) {
    SCOPED_TRACE(line);
    positions.push_back(text.find(line));
    EXPECT_NE(std::string::npos, positions.back()) << text;
  }
  // A missing line gives npos, the largest position; the check in the loop reports that case by
  // name.
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;

  // And back: the saved block makes the next load participate.
  set_network_participation(false);
  // Participation was switched off just before, so the true expected below can come from nowhere
  // but the "Dormant 0" in the saved file.
  or_state_free_all();
  ASSERT_EQ(0, or_state_load());
  EXPECT_TRUE(is_participating_on_network());
}

}  // namespace
