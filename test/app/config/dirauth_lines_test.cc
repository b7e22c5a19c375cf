// DirAuthority and FallbackDir lines, and the rebuilding of the directory
// server lists from the options and the compiled-in lines.
#include <gtest/gtest.h>

#include <string>

#include "app/config/config_dirauth_lines.h"
#include "feature/nodelist/dirlist.h"
#include "lib/encoding/binascii.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "options_lines_util.h"
#include "support/log_capture.h"

namespace {

// Feeds DirAuthority and FallbackDir lines to their parsers and compares the resulting server
// entries and log messages with tables of rows. The parsers write to process-wide lists, so the
// fixture reads those lists through small accessors and empties them after a test. The later tests
// go one level up: validate_dir_servers checks a whole options object without adding servers, and
// consider_adding_dir_servers rebuilds the lists from the options and a default text that a test
// can replace.
const std::string kAuthFp = "0123456789ABCDEF0123456789ABCDEF01234567";
// A second identity, so that a line using it describes another server than one using kAuthFp. Both
// are forty hex digits, which decode to the twenty bytes of a digest.
const std::string FP2 = "1111111111111111111111111111111111111111";
const std::string V3 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

class dirservers_fixture : public ::testing::Test {
 protected:
  // The server lists and the replaced default text both outlive a test. Passing nullptr takes the
  // replacement away again, which CompiledInListsShipEmpty relies on whatever order the tests run
  // in.
  void TearDown() override {
    clear_dir_servers();
    set_default_dir_servers_text_for_testing(nullptr);
  }
  static int n_trusted() {
    return smartlist_len(router_get_trusted_dir_servers());
  }
  static int n_fallbacks() {
    return smartlist_len(router_get_fallback_dir_servers());
  }
  // The entry still belongs to the list, so the pointer is good until the list is cleared or
  // rebuilt. The index has to be below n_trusted(), which is why callers assert the length first.
  static const dir_server_t *trusted(int i) {
    return static_cast<const dir_server_t *>(
        smartlist_get(router_get_trusted_dir_servers(), i));
  }
  static const dir_server_t *fallback(int i) {
    return static_cast<const dir_server_t *>(
        smartlist_get(router_get_fallback_dir_servers(), i));
  }
};

// Two characters per byte plus the terminating NUL: a 20-byte digest needs 41. The digits come out
// in upper case, so expected fingerprints must be written that way too.
std::string hex(const char *digest) {
  char out[2 * DIR_SERVER_DIGEST_LEN + 1];
  base16_encode(out, sizeof(out), digest, DIR_SERVER_DIGEST_LEN);
  return out;
}

// Each line is parsed twice, first as a check that must leave the list empty and then for real.
// Several rows hold a flag that is wrong but not fatal: the parser warns, drops the flag and still
// adds the server with the default in its place.
TEST_F(dirservers_fixture, AuthorityLinesAccepted) {
  // The digits of kAuthFp in ten groups of four. The parser joins what follows the address, so
  // this row must give the same digest as the ungrouped ones.
  const std::string grouped =
      "0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567";
  struct row_t {
    const char *name;
    std::string line;
    const char *nickname;
    // Stays 0 when the line has no orport, and also when its value cannot be read, as with
    // orport=x.
    int or_port;
    // A bit mask, compared as a plain number: 100 is 64 + 32 + 4, for the line with a v3ident, and
    // 16 is the single bit for the bridge line. Lines with neither give 0.
    unsigned type;
    double weight;
    bool ipv6;
    // Counts the upload, vote and download flags and leaves out the port of the main address. The
    // row with three such flags therefore expects a list of 3 + 1 = 4 entries.
    int extra_dirports;
    // Null means that the row does not look at the log, not that the log has to be empty.
    const char *warning;
  } const rows[] = {
      {"voting authority",
       "auth1 orport=9001 weight=2.5 v3ident=" + V3 +
           " ipv6=[2001:db8::1]:9001 192.0.2.1:9030 " + kAuthFp,
       "auth1", 9001, 100, 2.5, true, 0, nullptr},
      {"bridge authority in groups",
       "bauth orport=9001 Bridge no-v2 192.0.2.2:9030 " + grouped, "bauth",
       9001, 16, 1.0, false, 0, nullptr},
      {"no nickname", "orport=9001 192.0.2.3:9030 " + kAuthFp, nullptr, 9001, 0,
       1.0, false, 0, nullptr},
      {"second ipv6 ignored",
       "a ipv6=[2001:db8::1]:1 ipv6=[2001:db8::2]:2 192.0.2.4:80 " + kAuthFp, "a",
       0, 0, 1.0, true, 0, "Redundant ipv6 addr/port on DirAuthority line"},
      {"WEIGHT in capitals is no weight", "a WEIGHT=3 192.0.2.4:80 " + kAuthFp,
       "a", 0, 0, 1.0, false, 0,
       "Unrecognized flag 'WEIGHT=3' on DirAuthority line"},
      {"bad weight", "a weight=x 192.0.2.4:80 " + kAuthFp, "a", 0, 0, 1.0, false,
       0, "Invalid weight 'weight=x' on DirAuthority line."},
      {"bad orport", "a orport=x 192.0.2.4:80 " + kAuthFp, "a", 0, 0, 1.0, false,
       0, "Invalid orport 'x' on DirAuthority line."},
      {"bad v3ident", "a v3ident=abc 192.0.2.4:80 " + kAuthFp, "a", 0, 0, 1.0,
       false, 0, "Bad v3 identity digest 'abc' on DirAuthority line"},
      {"obsolete hs", "a hs 192.0.2.4:80 " + kAuthFp, "a", 0, 0, 1.0, false, 0,
       "The DirAuthority options 'hs' and 'no-hs' are obsolete; you don't "
       "need them any more."},
      {"extra directory ports",
       "a upload=http://192.0.2.1:80/ vote=http://192.0.2.1:81 "
       "download=http://[2001:db8::1]:82 192.0.2.4:80 " +
           kAuthFp,
       "a", 0, 0, 1.0, false, 3, nullptr},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Empties the list before each row, because the counts of 0 and 1 below are absolute.
    clear_dir_servers();
    log_capture capture;
    // The second argument, NO_DIRINFO, asks for no particular kind of authority, so nothing is
    // filtered out here. The last argument is validate_only.
    ASSERT_EQ(0, parse_dir_authority_line(row.line.c_str(), NO_DIRINFO, 1));
    ASSERT_EQ(0, n_trusted());
    ASSERT_EQ(0, parse_dir_authority_line(row.line.c_str(), NO_DIRINFO, 0))
        << capture.dump();
    ASSERT_EQ(1, n_trusted());
    const dir_server_t *ds = trusted(0);
    // EXPECT_STREQ treats two null pointers as equal, which the row without a nickname depends on.
    EXPECT_STREQ(row.nickname, ds->nickname);
    EXPECT_EQ(row.or_port, ds->ipv4_orport);
    EXPECT_EQ(row.type, unsigned(ds->type));
    EXPECT_DOUBLE_EQ(row.weight, ds->weight);
    EXPECT_EQ(row.ipv6, vek_addr_family(&ds->ipv6_addr) == AF_INET6);
    EXPECT_EQ(kAuthFp, hex(ds->digest));
    // The directory port itself is recorded as the legacy one.
    EXPECT_EQ(row.extra_dirports + 1,
              ds->auth_dirports ? smartlist_len(ds->auth_dirports) : 0);
    if (row.warning) {
      EXPECT_TRUE(capture.has_message(LOG_WARN, row.warning))
          << capture.dump();
    }
  }
}

// Any of these faults refuses the whole line, unlike a bad weight or orport. In the short digest
// row the groups 0123 and 4567 are joined before the length is checked, hence the 8 in the
// message.
TEST_F(dirservers_fixture, AuthorityLinesRejected) {
  struct row_t {
    const char *name;
    std::string line;
    std::string message;
  } const rows[] = {
      {"empty", "  ", "No arguments on DirAuthority line."},
      {"too few", "auth1 192.0.2.1:9030",
       "Too few arguments to DirAuthority line."},
      {"bad port", "auth1 192.0.2.1:99999 " + kAuthFp,
       "Error parsing DirAuthority address '192.0.2.1:99999'."},
      {"not IPv4", "auth1 1.example:80 " + kAuthFp,
       "Error parsing DirAuthority address '1.example' (invalid IPv4 "
       "address)"},
      {"missing port", "auth1 192.0.2.1 " + kAuthFp,
       "Missing port in DirAuthority address '192.0.2.1'"},
      {"short digest", "auth1 192.0.2.1:80 0123 4567",
       "Key digest '01234567' for DirAuthority is wrong length 8."},
      {"digest not hex",
       "auth1 192.0.2.1:80 0123456789ABCDEF0123456789ABCDEF0123456X",
       "Unable to decode DirAuthority key digest."},
      {"ipv6 flag with IPv4", "a ipv6=192.0.2.1:80 192.0.2.1:80 " + kAuthFp,
       "Bad ipv6 addr/port \"192.0.2.1:80\" on DirAuthority line"},
      {"https scheme", "a upload=https://192.0.2.1:80 192.0.2.1:80 " + kAuthFp,
       "Unsupported URL scheme in authority flag upload=https://192.0.2.1:80"},
      {"path after the slash",
       "a upload=http://192.0.2.1:80/path 192.0.2.1:80 " + kAuthFp,
       "Unsupported URL prefix in authority flag "
       "upload=http://192.0.2.1:80/path"},
      {"flag without port", "a vote=http://192.0.2.1 192.0.2.1:80 " + kAuthFp,
       "Unable to parse address in authority flag vote=http://192.0.2.1"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Checking and adding must refuse a line alike. The capture is made anew for each mode, so a
    // message from the first call cannot satisfy the second.
    for (int validate_only : {1, 0}) {
      log_capture capture;
      EXPECT_EQ(-1, parse_dir_authority_line(row.line.c_str(), NO_DIRINFO,
                                             validate_only));
      EXPECT_TRUE(capture.has_message(LOG_WARN, row.message))
          << capture.dump();
    }
    // Looked at after both modes: a line refused at a late flag must not leave a half-made server
    // behind. It also means that the rows need no clearing between them.
    EXPECT_EQ(0, n_trusted());
  }
}

// The line has a v3 identity and no bridge flag. Asking for bridge authorities skips it and still
// returns 0, so a caller cannot tell from the result whether a server was added.
TEST_F(dirservers_fixture, RequiredKindsFilterAuthorities) {
  const std::string line = "a orport=1 v3ident=" + V3 + " 192.0.2.1:80 " + kAuthFp;
  EXPECT_EQ(0, parse_dir_authority_line(line.c_str(), BRIDGE_DIRINFO, 0));
  EXPECT_EQ(0, n_trusted());
  EXPECT_EQ(0, parse_dir_authority_line(line.c_str(), V3_DIRINFO, 0));
  ASSERT_EQ(1, n_trusted());
  // The stored type holds just the required kind, whereas a v3ident line parsed with NO_DIRINFO
  // above keeps several bits.
  EXPECT_EQ(unsigned(V3_DIRINFO), unsigned(trusted(0)->type));
}

// A fallback line has one positional address, and everything else is key=value in any order.
// Identity and orport are required; weight and the directory port may be left out.
TEST_F(dirservers_fixture, FallbackLines) {
  {
    log_capture capture;
    // The unknown item x=y at the end does not make the line fail.
    const std::string line = "192.0.2.9:80 orport=9001 id=" + kAuthFp +
                             " ipv6=[2001:db8::9]:9001 weight=3 x=y";
    ASSERT_EQ(0, parse_dir_fallback_line(line.c_str(), 0));
    // No port follows the address, so the directory port becomes 0. The unreadable weight falls
    // back to 1.0 with a warning, as on an authority line.
    const std::string plain =
        "192.0.2.10 orport=9002 id=" + FP2 + " weight=abc";
    ASSERT_EQ(0, parse_dir_fallback_line(plain.c_str(), 0));
    EXPECT_TRUE(capture.has_message(
        LOG_WARN, "Invalid weight 'weight=abc' on FallbackDir line."));
  }
  ASSERT_EQ(2, n_fallbacks());
  // Fallback lines do not show up among the trusted servers. The reverse does not hold:
  // authorities are counted as fallbacks too, as ConsiderAddingDirServers shows.
  EXPECT_EQ(0, n_trusted());
  EXPECT_EQ(80, fallback(0)->ipv4_dirport);
  EXPECT_EQ(9001, fallback(0)->ipv4_orport);
  EXPECT_EQ(kAuthFp, hex(fallback(0)->digest));
  EXPECT_DOUBLE_EQ(3.0, fallback(0)->weight);
  EXPECT_EQ(AF_INET6, vek_addr_family(&fallback(0)->ipv6_addr));
  EXPECT_EQ(0, fallback(1)->ipv4_dirport);
  EXPECT_DOUBLE_EQ(1.0, fallback(1)->weight);

  // These lines are refused outright. The orport is stricter here than on an authority line, where
  // a bad value costs a warning and leaves 0: a fallback with orport=0 is rejected.
  struct row_t {
    const char *name;
    std::string line;
    std::string message;
  } const rows[] = {
      {"two positional items",
       "192.0.2.9 192.0.2.10 orport=1 id=" + kAuthFp,
       "Couldn't parse FallbackDir line \"192.0.2.9 192.0.2.10 orport=1 id=" +
           kAuthFp + "\""},
      {"no identity", "192.0.2.9 orport=1",
       "Missing identity on FallbackDir line"},
      {"no orport", "192.0.2.9 id=" + kAuthFp, "Missing orport on FallbackDir line"},
      {"orport 0", "192.0.2.9 orport=0 id=" + kAuthFp,
       "Bad FallbackDir option \"orport=0\""},
      {"short id", "192.0.2.9 orport=1 id=12",
       "Bad FallbackDir option \"id=12\""},
      {"ipv6 flag with IPv4", "192.0.2.9 orport=1 ipv6=192.0.2.1:1 id=" + kAuthFp,
       "Bad ipv6 addr/port \"192.0.2.1:1\" on FallbackDir line"},
      {"bad address", "nothex:80 orport=1 id=" + kAuthFp,
       "Couldn't parse address:port nothex:80 on FallbackDir line"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture capture;
    EXPECT_EQ(-1, parse_dir_fallback_line(row.line.c_str(), 1));
    EXPECT_TRUE(capture.has_message(LOG_WARN, row.message)) << capture.dump();
  }
}

TEST_F(dirservers_fixture, ValidateDirServers) {
  const std::string line = "a orport=1 192.0.2.1:80 " + kAuthFp;
  {
    bare_options o;
    o.add(&or_options_t::DirAuthority, line.c_str());
    log_capture capture;
    // A null second argument means that there are no earlier options to compare with, so the
    // DirAuthority line counts as a change and the warning is given.
    EXPECT_EQ(0, validate_dir_servers(o.get(), nullptr));
    EXPECT_TRUE(capture.has("This is potentially dangerous"));
    EXPECT_EQ(0, n_trusted());  // validation adds nothing
    bare_options same;
    same.add(&or_options_t::DirAuthority, line.c_str());
    log_capture again;
    // The old options hold the same line, so nothing changed and the warning is not repeated. The
    // separate capture keeps the first message out of this check.
    EXPECT_EQ(0, validate_dir_servers(same.get(), o.get()));
    EXPECT_FALSE(again.has("This is potentially dangerous"));
  }
  {
    bare_options o;
    o.add(&or_options_t::DirAuthority, line.c_str());
    o.add(&or_options_t::AlternateBridgeAuthority, line.c_str());
    log_capture capture;
    // Either option would accept the line by itself; what fails is setting both.
    EXPECT_EQ(-1, validate_dir_servers(o.get(), nullptr));
    EXPECT_TRUE(capture.has_message(
        LOG_WARN, "You cannot set both DirAuthority and Alternate*Authority."));
  }
  {
    bare_options o;
    o.add(&or_options_t::FallbackDir, "192.0.2.9 orport=1");
    // The fallback line lacks its identity, and the parser's failure has to come through as the
    // result for the whole options object.
    EXPECT_EQ(-1, validate_dir_servers(o.get(), nullptr));
  }
}

TEST_F(dirservers_fixture, CompiledInListsShipEmpty) {
  bare_options o;
  o->UseDefaultFallbackDirs = 1;
  // The default fallbacks are asked for, yet both lists stay empty and the call still succeeds:
  // having no servers is not an error at this level.
  EXPECT_EQ(0, consider_adding_dir_servers(o.get(), nullptr));
  EXPECT_EQ(0, n_trusted());
  EXPECT_EQ(0, n_fallbacks());
}

TEST_F(dirservers_fixture, ConsiderAddingDirServers) {
  // One voting authority, one bridge authority, an authority without a fingerprint that cannot be
  // parsed, and one fallback. The rows below count how many of the three good ones survive.
  const std::string defaults =
      "# test network\n"
      "DirAuthority v1 orport=1 v3ident=" + V3 + " 192.0.2.1:80 " + kAuthFp + "\n" +
      "DirAuthority b1 orport=1 bridge 192.0.2.2:80 " + FP2 + "\n" +
      "DirAuthority broken 192.0.2.3\n" +
      "FallbackDir 192.0.2.4:80 orport=1 id=" + kAuthFp + "\n";
  set_default_dir_servers_text_for_testing(defaults.c_str());
  // It has neither a v3ident nor a bridge flag, and is still counted when given as either
  // alternate. It shares its identity with the default bridge authority, and both entries are kept
  // side by side.
  const std::string own = "mine orport=1 192.0.2.5:80 " + FP2;
  struct row_t {
    const char *name;
    bool use_default_fallbacks;
    bool alt_dir, alt_bridge, dir_authority, fallback_line;
    // Trusted servers are counted among the fallbacks as well. With the defaults that is 2
    // authorities + 1 fallback = 3, and 2 when default fallbacks are off. An AlternateDirAuthority
    // gives own + bridge = 2 trusted, and the default fallback is dropped, so 2 again.
    int trusted, fallbacks;
  } const rows[] = {
      {"defaults", true, false, false, false, false, 2, 3},
      {"no default fallbacks", false, false, false, false, false, 2, 2},
      {"own fallback replaces the default ones", true, false, false, false,
       true, 2, 3},
      {"AlternateDirAuthority keeps the bridge authority", true, true, false,
       false, false, 2, 2},
      {"AlternateBridgeAuthority keeps the voting ones", true, false, true,
       false, false, 2, 3},
      {"both alternates", true, true, true, false, false, 2, 2},
      {"own DirAuthority only", true, false, false, true, false, 1, 1},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    bare_options o;
    o->UseDefaultFallbackDirs = row.use_default_fallbacks;
    if (row.alt_dir)
      o.add(&or_options_t::AlternateDirAuthority, own.c_str());
    if (row.alt_bridge)
      o.add(&or_options_t::AlternateBridgeAuthority, own.c_str());
    if (row.dir_authority)
      o.add(&or_options_t::DirAuthority, own.c_str());
    if (row.fallback_line)
      o.add(&or_options_t::FallbackDir,
            ("192.0.2.6 orport=1 id=" + FP2).c_str());
    log_capture capture;
    // No old options are passed, so every row forces a rebuild. The call has to empty the lists
    // itself, because the loop does not and the counts would otherwise add up. The broken default
    // line is logged but does not make the call fail.
    ASSERT_EQ(0, consider_adding_dir_servers(o.get(), nullptr));
    EXPECT_EQ(row.trusted, n_trusted());
    EXPECT_EQ(row.fallbacks, n_fallbacks());
    // The broken line is met while default authorities are being read. That is not expected when
    // the user's lines replace both kinds, so those rows skip the check.
    if (!row.dir_authority && !(row.alt_dir && row.alt_bridge)) {
      EXPECT_TRUE(capture.has(LOG_ERR,
                              "Couldn't parse internal DirAuthority line "
                              "broken 192.0.2.3"));
    }
  }
  // Unchanged options with known servers: nothing is rebuilt.
  bare_options o;
  o->UseDefaultFallbackDirs = 1;
  ASSERT_EQ(0, consider_adding_dir_servers(o.get(), nullptr));
  const dir_server_t *first = trusted(0);
  bare_options same;
  same->UseDefaultFallbackDirs = 1;
  // A separate object with equal values, so the decision has to come from comparing the options
  // and not their addresses.
  ASSERT_EQ(0, consider_adding_dir_servers(same.get(), o.get()));
  // Equal pointers mean that the entry made by the first call is still in the list.
  EXPECT_EQ(first, trusted(0));
}

}  // namespace
