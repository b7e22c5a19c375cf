// The control commands of a running daemon, judged by a plain-socket
// controller (control_session.py): GETINFO, reading and changing the
// configuration, saving and loading it, signals, ownership, addresses, and
// the circuit and stream commands' answers when what they name does not
// exist, RESOLVE and DROPTIMEOUTS with their events. Network disabled,
// loopback only, every wait bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "feature/control/control_daemon.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "support/dirdocs/dirdocs_routerdesc.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control_test::control_daemon;
using control_test::slurp_file;

// Every test starts a daemon of its own and talks to its control port through tcp_session, which
// takes a list of steps and returns the transcript as one string. Steps spell line ends as
// backslash sequences, hence the doubled backslashes. check_exchanges() runs a table of commands
// in one session and consumes the transcript row by row; tests that need two sessions, captured
// values or events read the transcript themselves. Rows share one daemon, so a later row may
// depend on what an earlier one changed.
constexpr char AUTH[] = "send:AUTHENTICATE\\r\\n";

// Adds the final line end, so a multi-line command passed in stops right after the dot that closes
// its body.
std::string send(const std::string &command) {
  return "send:" + command + "\\r\\n";
}

// One command and its whole reply, after authenticating.
struct exchange_t {
  const char *name;
  std::string command;
  std::string reply;  // exactly, or a regular expression when REGEX
  // Plain text unless a row says otherwise, so that dots, stars and brackets in a reply need no
  // escaping there.
  bool regex = false;
};

// REPLY as a regular expression that matches just itself.
std::string literal(const std::string &reply) {
  // The characters with a meaning in a regular expression. Each gets a backslash, so "a.b" becomes
  // "a\.b" and no longer matches "axb".
  static const std::string specials = "\\^$.|?*+()[]{}";
  std::string out;
  for (char c : reply) {
    if (specials.find(c) != std::string::npos)
      out += '\\';
    out += c;
  }
  return out;
}

// Runs every row's command in one session, in order, and checks each
// reply where the previous one ended.
void check_exchanges(const control_daemon &d,
                     const std::vector<exchange_t> &rows) {
  // The commands are all sent before anything is checked; a wrong reply therefore doesn't stop the
  // later commands from running.
  std::vector<std::string> steps = {AUTH};
  for (const exchange_t &row : rows)
    steps.push_back(send(row.command));
  const std::string t = d.tcp_session(steps);
  ASSERT_EQ(0u, t.find("250 OK\r\n")) << t;
  // 8 is the length of "250 OK\r\n", the answer to AUTHENTICATE that was just checked.
  auto at = t.cbegin() + 8;
  for (const exchange_t &row : rows) {
    SCOPED_TRACE(row.name);
    std::smatch m;
    const std::regex pattern(row.regex ? row.reply : literal(row.reply));
    // Anchors the match at the current position. Without match_continuous the search could skip an
    // unexpected line and still find the reply further on.
    if (!std::regex_search(at, t.cend(), m, pattern,
                           std::regex_constants::match_continuous)) {
      // Where this reply ends is unknown, so the later rows can't be lined up any more; the rest
      // of the transcript is shown and checking stops.
      ADD_FAILURE() << "reply: " << std::string(at, t.cend());
      return;
    }
    at += m.length(0);
  }
  // After the last reply just the marker for a connection still open may remain. Extra output, or
  // a connection closed by the daemon, fails here.
  EXPECT_EQ("<OPEN>", std::string(at, t.cend()));
}

class ControlCommandsDaemon : public ::testing::Test {
 protected:
  // A member of the fixture, so it outlives the daemons, which are local to the tests and keep
  // their files under it.
  temp_dir scratch;
};

TEST_F(ControlCommandsDaemon, GetinfoAnswersAndRefusals) {
  control_daemon d(scratch, "getinfo", "");
  d.start();
  // The text is taken at this moment, so a failure below shows the log as it was after start-up.
  SCOPED_TRACE(d.log());
  // One bad key spoils the whole request: in the second row the good key "version" gets no answer.
  // Patterns are used where a value changes from run to run, such as the uptime, the version or a
  // time.
  check_exchanges(
      d, {
             {"two keys, then OK", "GETINFO version uptime",
              "250-version=\\S+\r\n250-uptime=\\d+\r\n250 OK\r\n", true},
             {"an unknown key sends only its error", "GETINFO version nonsense",
              "552 Unrecognized key \"nonsense\"\r\n"},
             {"a client has no fingerprint", "GETINFO fingerprint",
              "551 Not running in server mode\r\n"},
             {"no circuits: an empty value", "GETINFO circuit-status",
              "250-circuit-status=\r\n250 OK\r\n"},
             {"the control listener, quoted", "GETINFO net/listeners/control",
              "250-net/listeners/control=\"" + d.tcp_address() + "\" \"unix:" +
                  d.unix_address().substr(5) + "\"\r\n250 OK\r\n"},
             {"an unknown listener type", "GETINFO net/listeners/nonsense",
              "552 Unrecognized key \"net/listeners/nonsense\"\r\n"},
             {"no network-status", "GETINFO network-status",
              "552 Unrecognized key \"network-status\"\r\n"},
             {"a directory status: empty", "GETINFO dir/status/anything",
              "250-dir/status/anything=\r\n250 OK\r\n"},
             {"a key holding a carriage return, escaped back",
              "GETINFO version a\\rb",
              "552 Unrecognized key \"a\\rb\"\r\n"},
             {"an answered key holding \"=\" and quotes",
              "GETINFO dir/status/a=b dir/status/\"q\"",
              "250-dir/status/a=b=\r\n250-dir/status/\"q\"=\r\n250 "
              "OK\r\n"},
             {"39 hex digits are no digest",
              "GETINFO downloads/cert/fp/" + std::string(39, 'A'),
              "551 That didn't look like a digest\r\n"},
             {"no such flavour", "GETINFO downloads/networkstatus/nonsense",
              "551 Unknown flavor\r\n"},
             {"the nine lines of a download status",
              "GETINFO downloads/networkstatus/ns",
              "250\\+downloads/networkstatus/ns=\r\nnext-attempt-at [-0-9]+ "
              "[:0-9]+\r\nn-download-failures \\d+\r\nn-download-attempts "
              "\\d+\r\nschedule DL_SCHED_CONSENSUS\r\nwant-authority "
              "DL_WANT_\\w+\r\nincrement-on DL_SCHED_INCREMENT_\\w+\r\nbackoff "
              "DL_SCHED_RANDOM_EXPONENTIAL\r\nlast-backoff-position "
              "\\d+\r\nlast-delay-used -?\\d+\r\n\\.\r\n250 OK\r\n",
              true},
             {"a relay descriptor while fetching microdescriptors",
              "GETINFO desc/id/" + std::string(40, 'C'),
              "552 We fetch microdescriptors, not router descriptors. You'll "
              "need to use md/id/* instead of desc/id/*.\r\n"},
             {"the onion-service client cache needs a slash",
              "GETINFO hs/client/desc/idX",
              "552 Unrecognized key \"hs/client/desc/idX\"\r\n"},
             {"no onion services yet", "GETINFO onions/current onions/detached",
              "250-onions/current=\r\n250-onions/detached=\r\n250 OK\r\n"},
             {"the names lists", "GETINFO features/names signal/names",
              "250-features/names=VERBOSE_NAMES EXTENDED_EVENTS\r\n"
              "250-signal/names=RELOAD HUP SHUTDOWN DUMP USR1 DEBUG USR2 HALT "
              "TERM INT NEWNYM CLEARDNSCACHE HEARTBEAT ACTIVE DORMANT\r\n"
              "250 OK\r\n"},
             {"a handshake kind nobody knows", "GETINFO stats/foo/assigned",
              "552 Unrecognized key \"stats/foo/assigned\"\r\n"},
             {"handshake counts", "GETINFO stats/ntor/assigned",
              "250-stats/ntor/assigned=0\r\n250 OK\r\n"},
             {"a bad handshake question", "GETINFO stats/ntor/nonsense",
              "551 Unrecognized handshake type\r\n"},
             {"the current time", "GETINFO current-time/utc",
              "250-current-time/utc=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d"
              "\r\n250 OK\r\n",
              true},
             {"no keys at all", "GETINFO", "250 OK\r\n"},
         });

  // info/names: one documented line per row, sorted, in a data block.
  const std::string t = d.tcp_session({AUTH, send("GETINFO info/names")});
  // The leading "250+" announces a data block, which ends with a line holding a single dot.
  const size_t start = t.find("250+info/names=\r\n");
  ASSERT_NE(std::string::npos, start) << t;
  const size_t body = start + std::string("250+info/names=\r\n").size();
  // Cuts out the text between the header and the closing dot, without the line end of the last
  // entry.
  const std::string block = t.substr(body, t.find("\r\n.\r\n") - body);
  std::vector<std::string> lines;
  // Splits at CRLF. When none is left, min() turns the failed search into the end of the block:
  // "a\r\nb" gives "a" from 0 to 1, then "b" from 3 to 4, and the next start of 6 ends the loop.
  for (size_t at = 0; at <= block.size();) {
    const size_t end = std::min(block.find("\r\n", at), block.size());
    lines.push_back(block.substr(at, end - at));
    at = end + 2;
  }
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                   "version -- The current version of Vek."));
  EXPECT_NE(lines.end(),
            std::find(lines.begin(), lines.end(),
                      "ip-to-country/* -- Perform a GEOIP lookup"));
  // Some keys are left out of the list even though they can be asked for: "fingerprint" got an
  // answer of its own in the table above.
  for (const std::string &line : lines) {
    EXPECT_NE(0u, line.find("fingerprint ")) << line;
    EXPECT_NE(0u, line.find("status/ -")) << line;
  }
}

TEST_F(ControlCommandsDaemon, OnionServicesBelongToTheirController) {
  control_daemon d(scratch, "onion", "");
  d.start();
  SCOPED_TRACE(d.log());
  // The first service is tied to this session, the second is detached from it. Both are listed
  // before the session ends, each under its own key.
  const std::string first = d.tcp_session(
      {AUTH, send("ADD_ONION NEW:BEST Port=80,127.0.0.1:8080"),
       send("ADD_ONION NEW:BEST Port=81 Flags=Detach,DiscardPK"),
       send("GETINFO onions/current onions/detached")});
  std::smatch m;
  // Three groups are captured for later use: the owned service's id, its private key and the
  // detached service's id. DiscardPK is why the second reply has no PrivateKey line.
  ASSERT_TRUE(std::regex_search(
      first, m,
      std::regex("250-ServiceID=([a-z2-7]{56})\r\n250-PrivateKey=(ED25519-V3:"
                 "\\S+)\r\n250 OK\r\n250-ServiceID=([a-z2-7]{56})\r\n250 "
                 "OK\r\n")))
      << first;
  const std::string owned = m[1].str(), key = m[2].str(), detached = m[3].str();
  EXPECT_NE(std::string::npos,
            first.find("250-onions/current=" + owned + "\r\n250-onions/" +
                       "detached=" + detached + "\r\n250 OK\r\n"))
      << first;
  // The session's end took its own service along, not the detached one.
  ASSERT_TRUE(d.process().wait_log(
      "Removed ephemeral v3 hidden service: " + owned, 10s));
  // A new session is a new controller. It starts after the removal was logged, since the daemon
  // cleans up in its own time and the first and third rows depend on that being done. Adding the
  // saved key again yields the same service id, and no key is returned because the controller
  // supplied it.
  check_exchanges(
      d, {
             {"nothing owned by a new controller", "GETINFO onions/current",
              "250-onions/current=\r\n250 OK\r\n"},
             {"the detached service stays", "GETINFO onions/detached",
              "250-onions/detached=" + detached + "\r\n250 OK\r\n"},
             {"the owner's key is free again", "ADD_ONION " + key + " Port=80",
              "250-ServiceID=" + owned + "\r\n250 OK\r\n"},
             {"anyone deletes a detached service", "DEL_ONION " + detached,
              "250 OK\r\n"},
             {"an unknown service", "DEL_ONION " + detached,
              "552 Unknown Onion Service id\r\n"},
         });
}

TEST_F(ControlCommandsDaemon, ConfigurationReadAndChanged) {
  // Two lines of one option, so that GETCONF has a list to print in order.
  control_daemon d(scratch, "conf",
                   "SocksPolicy accept 127.0.0.1\nSocksPolicy reject *\n");
  d.start();
  SCOPED_TRACE(d.log());
  // The three failing SETCONF rows come before the GETCONF of SocksPort, which shows that the
  // refused value left the old one in place.
  check_exchanges(
      d,
      {
          {"an unknown name sends only its error", "GETCONF Nonsense SocksPort",
           "552 Unrecognized configuration key \"Nonsense\"\r\n"},
          {"a list option: one line per value", "GETCONF SocksPolicy",
           "250-SocksPolicy=accept 127.0.0.1\r\n250 SocksPolicy=reject *\r\n"},
          {"no names", "GETCONF", "250 OK\r\n"},
          {"an unknown option", "SETCONF Nonsense=1",
           "552 Unrecognized option: .*Nonsense.*\r\n", true},
          {"a bad value", "SETCONF SocksPort=notaport",
           "513 Unacceptable option value: .*\r\n", true},
          {"a change not allowed while running",
           "SETCONF DataDirectory=/nonexistent",
           "553 Transition not allowed: .*\r\n", true},
          {"nothing changed by the failures", "GETCONF SocksPort",
           "250 SocksPort=0\r\n"},
          {"SETCONF without keywords", "SETCONF", "250 OK\r\n"},
          {"an unknown feature", "USEFEATURE VERBOSE_NAMES FOO",
           "552 Unrecognized feature \"FOO\"\r\n"},
          {"the features that are always on",
           "USEFEATURE verbose_names EXTENDED_EVENTS", "250 OK\r\n"},
      });

  // A list option set once replaces the list; a key without value clears
  // it; RESETCONF brings the default back.
  const std::string t = d.tcp_session(
      {AUTH, send("SETCONF SocksPolicy=\"accept 10.0.0.1\""),
       send("GETCONF SocksPolicy"), send("SETCONF SocksPolicy"),
       send("GETCONF SocksPolicy"), send("SETCONF ConnLimit=2000"),
       send("RESETCONF ConnLimit"), send("GETCONF ConnLimit")});
  // An option without a value is answered by its bare name, "250 SocksPolicy", with no equals
  // sign. ConnLimit was set to 2000 and comes back as 1000, its default, because of RESETCONF.
  EXPECT_EQ(
      "250 OK\r\n250 OK\r\n250 SocksPolicy=accept 10.0.0.1\r\n250 OK\r\n"
      "250 SocksPolicy\r\n250 OK\r\n250 OK\r\n250 ConnLimit=1000\r\n<OPEN>",
      t);
}

TEST_F(ControlCommandsDaemon, SaveAndLoad) {
  control_daemon d(scratch, "save", "");
  d.start();
  SCOPED_TRACE(d.log());
  const fs::path vekrc = d.dir() / "vekrc";
  std::string t =
      d.tcp_session({AUTH, send("SETCONF ConnLimit=1234"), send("SAVECONF")});
  EXPECT_EQ("250 OK\r\n250 OK\r\n250 OK\r\n<OPEN>", t);
  // The file has the option in its own form, name and value separated by a space, not in the
  // keyword form that SETCONF takes.
  EXPECT_NE(std::string::npos, slurp_file(vekrc).find("ConnLimit 1234"));

  // LOADCONF replaces the configuration as the file would.
  const std::string text = slurp_file(vekrc);
  std::string body;
  // A step is one string with its line ends spelled out, so each newline of the file becomes the
  // escaped CRLF.
  for (char c : text)
    body += c == '\n' ? std::string("\\r\\n") : std::string(1, c);
  // The saved text already holds ConnLimit 1234; the line appended after it gives 999, so the
  // later one wins. The body has to end with a line end, or the added option would join the last
  // line.
  t = d.tcp_session(
      {AUTH, "send:+LOADCONF\\r\\n" + body + "ConnLimit 999\\r\\n.\\r\\n",
       send("GETCONF ConnLimit"), send("+LOADCONF\\r\\nNonsense 1\\r\\n."),
       send("GETCONF ConnLimit")});
  // The error's wording after the prefix is left open. What matters is the second GETCONF: a body
  // that can't be loaded leaves the value at 999.
  EXPECT_EQ(0u, t.find("250 OK\r\n250 OK\r\n250 ConnLimit=999\r\n552 Invalid "
                       "config file: "))
      << t;
  EXPECT_NE(std::string::npos, t.find("\r\n250 ConnLimit=999\r\n<OPEN>")) << t;
}

TEST_F(ControlCommandsDaemon, SaveconfRefusesIncludedFilesWithoutForce) {
  // A directory apart from the daemon's, so the included file is reached through its full path.
  temp_dir included_dir;
  const fs::path included = included_dir.sub("more.conf");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon reads it.
  std::ofstream(included) << "ConnLimit 1500\n";
  control_daemon d(scratch, "include", "%include " + included.string() + "\n");
  d.start();
  SCOPED_TRACE(d.log());
  const fs::path vekrc = d.dir() / "vekrc";
  // Taken after start-up and before any save, as the text that refused saves must leave alone.
  const std::string before = slurp_file(vekrc);
  check_exchanges(d, {
                         {"can't save", "GETINFO config-can-saveconf",
                          "250-config-can-saveconf=0\r\n250 OK\r\n"},
                         {"without FORCE", "SAVECONF",
                          "551 Unable to write configuration to disk.\r\n"},
                         {"FORCE=1 is not FORCE", "SAVECONF FORCE=1",
                          "551 Unable to write configuration to disk.\r\n"},
                     });
  EXPECT_EQ(before, slurp_file(vekrc));
  // The flag counts in lower case too, but it has to be a bare word: FORCE=1 was refused above.
  const std::string t = d.tcp_session({AUTH, send("SAVECONF force")});
  EXPECT_EQ("250 OK\r\n250 OK\r\n<OPEN>", t);
  EXPECT_NE(before, slurp_file(vekrc));
  // The option came from the included file; after the forced save it stands in the main file
  // itself.
  EXPECT_NE(std::string::npos, slurp_file(vekrc).find("ConnLimit 1500"));
}

TEST_F(ControlCommandsDaemon, AddressesCircuitsAndStreamsThatDoNotExist) {
  control_daemon d(scratch, "circuits", "");
  d.start();
  SCOPED_TRACE(d.log());
  // The mappings made by the first rows are read back further down. That pattern uses [\s\S]
  // because a dot doesn't match line ends, and other mappings may stand before and after the one
  // looked for. The rows with circuit 0 are refused for their router or purpose, and the
  // circuit-status row after them shows that no circuit was left behind.
  check_exchanges(
      d, {
             {"a fresh virtual IPv4 address", "MAPADDRESS 0.0.0.0=example.com",
              "250 127\\.\\d+\\.\\d+\\.\\d+=example\\.com\r\n", true},
             {"a good and a bad pair, in order",
              "MAPADDRESS a.example=b.example c.example=bad@name",
              "250-a.example=b.example\r\n512 syntax error: invalid address "
              "'bad@name'\r\n"},
             {"a wildcard target", "MAPADDRESS *.x.example=*.y.example",
              "250 *.x.example=*.y.example\r\n"},
             {"no pairs", "MAPADDRESS",
              "512 syntax error: not enough arguments to mapaddress.\r\n"},
             {"the controller's mappings never expire",
              "GETINFO address-mappings/control",
              "250\\+address-mappings/control=\r\n[\\s\\S]*?"
              "a\\.example b\\.example NEVER\r\n[\\s\\S]*?\\.\r\n250 OK"
              "\r\n",
              true},
             {"an unknown signal", "SIGNAL SIGHUP",
              "552 Unrecognized signal code \"SIGHUP\"\r\n"},
             {"an unknown circuit, even without a path", "EXTENDCIRCUIT 7",
              "552 Unknown circuit \"7\"\r\n"},
             {"an unknown router", "EXTENDCIRCUIT 0 nosuchrelay",
              "552 No such router \"nosuchrelay\"\r\n"},
             {"an unknown purpose", "EXTENDCIRCUIT 0 purpose=nonsense",
              "552 Unknown purpose \"nonsense\"\r\n"},
             {"nothing was built", "GETINFO circuit-status",
              "250-circuit-status=\r\n250 OK\r\n"},
             {"purpose of an unknown circuit",
              "SETCIRCUITPURPOSE 9 purpose=general",
              "552 Unknown circuit \"9\"\r\n"},
             {"an obsolete command", "setrouterpurpose x y",
              "511 SETROUTERPURPOSE is obsolete.\r\n"},
             {"an unknown stream", "ATTACHSTREAM 12 0",
              "552 Unknown stream \"12\"\r\n"},
             {"redirect an unknown stream", "REDIRECTSTREAM 12 example.com",
              "552 Unknown stream \"12\"\r\n"},
             {"close an unknown stream", "CLOSESTREAM 12 1",
              "552 Unknown stream \"12\"\r\n"},
             {"close an unknown circuit", "CLOSECIRCUIT 9 IfUnused",
              "552 Unknown circuit \"9\"\r\n"},
             {"resolve nothing", "RESOLVE", "250 OK\r\n"},
             {"no streams", "GETINFO stream-status orconn-status",
              "250-stream-status=\r\n250-orconn-status=\r\n250 OK\r\n"},
             {"a bad router purpose",
              "+POSTDESCRIPTOR purpose=nonsense\\r\\nrouter x\\r\\n.",
              "552 Unknown purpose \"nonsense\"\r\n"},
             {"a bad cache request",
              "+POSTDESCRIPTOR cache=maybe\\r\\nrouter x\\r\\n.",
              "552 Unknown cache request \"maybe\"\r\n"},
             {"an unparseable descriptor",
              "+POSTDESCRIPTOR\\r\\nrouter x\\r\\n.", "554 .*\r\n", true},
         });

  // The dangerous commands warn once each.
  const std::string t = d.tcp_session(
      {AUTH, send("DROPGUARDS"), send("DROPGUARDS"), send("DROPTIMEOUTS")});
  EXPECT_EQ("250 OK\r\n250 OK\r\n250 OK\r\n250 OK\r\n<OPEN>", t);
  // Read again after the session, because the warning is written while the commands run.
  const std::string log = d.log();
  const std::string warning = "DROPGUARDS is dangerous";
  const size_t first = log.find(warning);
  EXPECT_NE(std::string::npos, first);
  // DROPGUARDS was sent twice, so a second warning would be found by searching on from just behind
  // the first.
  EXPECT_EQ(std::string::npos, log.find(warning, first + 1));
}

// A good descriptor is added once; the same one again is not.
// RESOLVE answers at once and then through ADDRMAP events: an address
// literal as itself, a name the controller mapped as its target, and a
// reverse lookup that cannot go anywhere as an error. DROPTIMEOUTS
// announces the emptied build-time model.
TEST_F(ControlCommandsDaemon, ResolveAndDroptimeoutsAnswerWithEvents) {
  control_daemon d(scratch, "resolve", "");
  d.start();
  SCOPED_TRACE(d.log());
  const std::string t = d.tcp_session(
      {AUTH, send("SETEVENTS ADDRMAP BUILDTIMEOUT_SET"),
       send("MAPADDRESS resolve.example=127.0.0.2"),
       send("RESOLVE 127.0.0.1 resolve.example"), send("DROPTIMEOUTS"),
       send("RESOLVE mode=reverse 127.0.0.1"), "eof"});
  const std::string when = "\"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\"";
  // The common tail of the RESOLVE events. They carry an expiry time and CACHED="NO", while the
  // controller's own mapping is announced as NEVER and CACHED="YES".
  const std::string expires = " EXPIRES=" + when + " CACHED=\"NO\" STREAMID=\\d+";
  // The order is part of the check: each command's reply comes first, then the events it caused,
  // and the next command's reply after them. RESOLVE with two names gives one OK and two events in
  // the order asked.
  const std::regex expected(
      "250 OK\r\n250 OK\r\n"
      "250 resolve\\.example=127\\.0\\.0\\.2\r\n"
      "650 ADDRMAP resolve\\.example 127\\.0\\.0\\.2 NEVER CACHED=\"YES\"\r\n"
      "250 OK\r\n"
      "650 ADDRMAP 127\\.0\\.0\\.1 127\\.0\\.0\\.1 " +
      when + expires +
      "\r\n"
      "650 ADDRMAP resolve\\.example 127\\.0\\.0\\.2 " +
      when + expires +
      "\r\n"
      "250 OK\r\n"
      "650 BUILDTIMEOUT_SET RESET TOTAL_TIMES=0 TIMEOUT_MS=\\d+ XM=0 "
      "ALPHA=0\\.000000 CUTOFF_QUANTILE=1\\.000000 TIMEOUT_RATE=0\\.000000 "
      "CLOSE_MS=\\d+ CLOSE_RATE=0\\.000000\r\n"
      "250 OK\r\n"
      "650 ADDRMAP 127\\.0\\.0\\.1 <error> " +
      when + " error=yes" + expires + "\r\n<OPEN>");
  // The whole transcript has to match, so an additional event or a missing one fails the test.
  EXPECT_TRUE(std::regex_match(t, expected)) << t;
}

TEST_F(ControlCommandsDaemon, PostdescriptorAddsAGoodDescriptorOnce) {
  control_daemon d(scratch, "post", "");
  d.start();
  SCOPED_TRACE(d.log());
  // The document is signed here, with the implementations start-up picks.
  curve25519_init();
  ed25519_init();
  // Signed with fresh code in this process, the descriptor needs no file prepared beforehand; the
  // fields not set here keep their defaults.
  const dirdocs_relay_keys keys;
  dirdocs_routerdesc_fields fields;
  fields.nickname = "posted";
  std::string body;
  for (char c : dirdocs_routerdesc(keys, fields))
    body += c == '\n' ? std::string("\\r\\n") : std::string(1, c);
  // The dot ends the body and must stand alone on its line, so the descriptor text has to end with
  // a newline.
  const std::string post =
      "send:+POSTDESCRIPTOR purpose=controller\\r\\n" + body + ".\\r\\n";
  // The same step twice in one session: the first is accepted with 250 and the second is answered
  // by 251, whose wording is left open.
  const std::string t = d.tcp_session({AUTH, post, post});
  EXPECT_EQ(0u, t.find("250 OK\r\n250 OK\r\n251 ")) << t;
}

TEST_F(ControlCommandsDaemon, SignalHaltExitsAfterItsAnswer) {
  control_daemon d(scratch, "halt", "");
  d.start();
  SCOPED_TRACE(d.log());
  const std::string t = d.tcp_session({AUTH, send("SIGNAL halt")});
  // Compares the beginning alone, since the end of the transcript depends on when the exiting
  // daemon drops the connection. Both answers must have arrived before that.
  EXPECT_EQ(0u, t.find("250 OK\r\n250 OK\r\n")) << t;
  EXPECT_EQ(0, d.process().wait_exit(30s));
}

TEST_F(ControlCommandsDaemon, OwnershipTakenAndDropped) {
  struct row_t {
    const char *name;
    std::vector<std::string> commands;
    bool exits;
  };
  const row_t rows[] = {
      {"taken: closing ends the daemon", {send("TAKEOWNERSHIP")}, true},
      {"dropped again: closing does not",
       {send("TAKEOWNERSHIP"), send("DROPOWNERSHIP")},
       false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // A directory name for each row, so the second daemon doesn't meet the files of the first.
    control_daemon d(scratch, row.exits ? "owned" : "dropped", "");
    d.start();
    SCOPED_TRACE(d.log());
    std::vector<std::string> steps = {AUTH};
    steps.insert(steps.end(), row.commands.begin(), row.commands.end());
    // The transcript is not needed: the end of the session is what triggers, or doesn't trigger,
    // the exit.
    d.tcp_session(steps);
    if (row.exits) {
      EXPECT_EQ(0, d.process().wait_exit(30s));
    } else {
      // -1 means the daemon was still running when the time ran out. A working new session below
      // confirms that it also still answers.
      EXPECT_EQ(-1, d.process().wait_exit(2s));
      EXPECT_EQ(0u, d.tcp_session({AUTH, send("GETINFO version")})
                        .find("250 OK\r\n250-version="));
    }
  }
}

TEST_F(ControlCommandsDaemon, OwningProcessKilledEndsTheDaemon) {
  // A harmless child process plays the owner, so that it can be killed without touching the test
  // itself.
  const pid_t owner = fork();
  // fork returns -1 on failure, which this catches; the child passes with 0 and goes on to the
  // branch below.
  ASSERT_LE(0, owner);
  if (owner == 0) {
    execlp("sleep", "sleep", "60", static_cast<char *>(nullptr));
    // Reached if sleep could not be started. _exit leaves at once, so the child doesn't run the
    // test program's exit handlers or flush its copied output buffers.
    _exit(127);
  }
  control_daemon d(scratch, "process", "");
  d.start({"__OwningControllerProcess", std::to_string(owner)});
  SCOPED_TRACE(d.log());
  // With the owner alive the daemon must stay up, which shows that the later exit comes from the
  // owner's end.
  EXPECT_EQ(-1, d.process().wait_exit(1s));
  kill(owner, SIGKILL);
  // A killed child keeps its process id until its parent collects it, and could still look alive
  // to a check by id. Collecting it here makes the id disappear.
  waitpid(owner, nullptr, 0);
  // The monitor looks every 15 seconds.
  EXPECT_EQ(0, d.process().wait_exit(30s));
}

}  // namespace
