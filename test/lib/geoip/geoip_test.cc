/*
 * Loads small country databases from text and checks which country an address maps to. Each test
 * writes its text to a temporary file through load(), then asks by address with lookup() or
 * name_of(). A lookup has three kinds of result: a positive index for a known country, 0 for an
 * address no range covers, and -1 when no table is loaded for that address family. The tables and
 * the country list outlive a single load, so the fixture frees them after each test, and repeated
 * loads within a test add to the same country list.
 */
#include "lib/geoip/geoip.h"

#include <netinet/in.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/err/log_levels.h"
#include "lib/err/util_bug.h"
#include "lib/net/address.h"
#include "support/log_capture.h"
#include "support/siphash_key.h"
#include "support/temp_dir.h"

namespace {

class GeoipTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test_install_siphash_key(); }
  void TearDown() override { geoip_free_all(); }

  int load(int family, const std::string &contents) {
    // The path string lives until the end of the full expression, so the pointer from c_str()
    // stays valid for the whole call. Parse complaints are asked for at LOG_WARN.
    return geoip_load_file(family, dir_.put("db", contents).c_str(), LOG_WARN);
  }
  static country_t lookup(const char *text) {
    vek_addr_t a;
    EXPECT_GE(vek_addr_parse(&a, text), 0) << text;
    return geoip_get_country_by_addr(&a);
  }
  static std::string name_of(const char *addr) {
    return geoip_get_country_name(lookup(addr));
  }

  log_capture logs_;  // also starts logging
  temp_dir dir_;
};

TEST_F(GeoipTest, Ipv4PlainAndQuotedForms) {
  struct Row {
    const char *name, *line;
  } rows[] = {
      {"plain", "16777216,16777471,AU\n"},
      {"quoted", "\"16777216\",\"16777471\",\"AU\",\"AUS\",\"Australia\"\n"},
      {"leading blanks and CRLF", "  16777216,16777471,AU\r\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(load(AF_INET, row.line), 0);
    EXPECT_TRUE(geoip_is_loaded(AF_INET));
    EXPECT_EQ(name_of("1.0.0.1"), "au");
    // Both ends belong to the range; the addresses directly outside it, checked next, give 0.
    EXPECT_EQ(name_of("1.0.0.0"), "au");
    EXPECT_EQ(name_of("1.0.0.255"), "au");
    EXPECT_EQ(lookup("1.0.1.0"), 0);
    EXPECT_EQ(lookup("0.255.255.255"), 0);
    EXPECT_EQ(lookup("1.0.0.1"), geoip_get_country("AU"));
  }
}

TEST_F(GeoipTest, LookupsFindTheCoveringRangeInAnySortOrder) {
  ASSERT_EQ(load(AF_INET,
                 "# ranges out of order\n"
                 "50331648,50331903,US\n"
                 "16777216,16777471,AU\n"
                 "33554432,33554687,A1\n"),
            0);
  EXPECT_EQ(name_of("3.0.0.7"), "us");
  EXPECT_EQ(name_of("1.0.0.7"), "au");
  EXPECT_EQ(name_of("2.0.0.7"), "a1");
  EXPECT_EQ(lookup("2.0.1.0"), 0);
  EXPECT_EQ(lookup("255.255.255.255"), 0);
  EXPECT_EQ(geoip_get_n_countries(), 4);
  EXPECT_EQ(lookup("::1"), -1);  // no IPv6 table yet
}

TEST_F(GeoipTest, CountryNamesAndIndexes) {
  EXPECT_STREQ(geoip_get_country_name(0), "??");  // before any use
  EXPECT_EQ(geoip_get_n_countries(), 1);
  EXPECT_EQ(geoip_get_country("??"), 0);
  ASSERT_EQ(load(AF_INET, "1,2,De\n3,4,fr\n"), 0);
  // Codes are stored in lower case and looked up without regard to case, so "De" from the file
  // answers to both spellings.
  EXPECT_EQ(geoip_get_country("DE"), geoip_get_country("de"));
  EXPECT_GT(geoip_get_country("de"), 0);
  EXPECT_EQ(geoip_get_country("xx"), -1);
  EXPECT_STREQ(geoip_get_country_name(geoip_get_country("FR")), "fr");
  EXPECT_STREQ(geoip_get_country_name(-1), "??");
  EXPECT_STREQ(geoip_get_country_name(99), "??");

  // Reloading keeps every index and only adds new countries.
  const country_t de = geoip_get_country("de");
  ASSERT_EQ(load(AF_INET, "1,2,it\n"), 0);
  EXPECT_EQ(geoip_get_country("de"), de);
  EXPECT_EQ(geoip_get_n_countries(), 4);
}

TEST_F(GeoipTest, CommentsOnlyGiveAnEmptyLoadedTable) {
  ASSERT_EQ(load(AF_INET, "# nothing here\n   # indented comment\n"), 0);
  EXPECT_TRUE(geoip_is_loaded(AF_INET));
  EXPECT_FALSE(geoip_is_loaded(AF_INET6));
  // The table exists but is empty, so the answer is 0 and not -1.
  EXPECT_EQ(lookup("1.2.3.4"), 0);
  EXPECT_FALSE(logs_.has("Unable to parse")) << logs_.dump();
}

TEST_F(GeoipTest, BadLinesAreLoggedAndSkipped) {
  struct Row {
    const char *name, *line;
  } rows[] = {
      {"empty", "\n"},
      {"one-letter code", "1,2,A\n"},
      {"comma in code", "1,2,A,\n"},
      {"equals in code", "1,2,A=\n"},
      {"blank in code", "1,2, A\n"},
      {"no code", "1,2,\n"},
      {"not a number", "x,2,AU\n"},
      {"non-ASCII code", "1,2,\xc3\xa9\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    // A good line follows each bad one, which shows that loading goes on after the error and still
    // returns 0.
    ASSERT_EQ(load(AF_INET, std::string(row.line) + "16777216,16777471,AU\n"),
              0);
    EXPECT_TRUE(logs.has(LOG_WARN, "Unable to parse line from GEOIP IPv4 file"))
        << logs.dump();
    EXPECT_EQ(lookup("0.0.0.1"), 0);
    EXPECT_EQ(name_of("1.0.0.1"), "au");
  }
  // Countries survive reloading, so a code wrongly registered by one of the rows would still be
  // counted here.
  EXPECT_EQ(geoip_get_n_countries(), 2);  // only ?? and au
}

TEST_F(GeoipTest, Ipv6Ranges) {
  EXPECT_EQ(lookup("2001:db8::1"), -1);
  ASSERT_EQ(load(AF_INET6,
                 "# IPv6\n"
                 "2001:db8::,2001:db8::ffff,NL\n"
                 "::ffff:1.0.0.0,::ffff:1.0.0.255,SE\n"
                 "2001:db9::,2001:db9::ff,FI\r\n"   // CR makes the code bad
                 "2001:dba::,nonsense,FI\n"),
            0);
  EXPECT_TRUE(geoip_is_loaded(AF_INET6));
  EXPECT_EQ(name_of("[2001:db8::42]"), "nl");
  // One past the inclusive end 2001:db8::ffff.
  EXPECT_EQ(lookup("[2001:db8::1:0]"), 0);
  EXPECT_EQ(lookup("[2001:db9::1]"), 0);
  EXPECT_EQ(name_of("[::ffff:1.0.0.3]"), "se");  // mapped: IPv6 table
  EXPECT_EQ(lookup("1.0.0.3"), -1);              // no IPv4 table
  // Both FI lines were rejected, and a rejected line does not register its country.
  EXPECT_EQ(geoip_get_country("fi"), -1);
}

TEST_F(GeoipTest, SwappedRangeIsSkippedWithOneBugReport) {
  // Counts captured messages that mention vek_addr_compare. One report may produce several such
  // messages, so the test compares totals and does not expect exactly 1.
  auto reports = [this] {
    int n = 0;
    for (const auto &e : logs_.all())
      n += e.msg.find("vek_addr_compare") != std::string::npos;
    return n;
  };
  // The bug counter covers the whole process, so just its growth means something. The report
  // itself is logged once per run: another test in this process that loaded a swapped range
  // earlier would use it up.
  const uint64_t before = vek_bug_get_count();
  ASSERT_EQ(load(AF_INET, "16777471,16777216,AU\n33554432,33554687,US\n"), 0);
  EXPECT_GT(vek_bug_get_count(), before);
  const int first = reports();
  EXPECT_GT(first, 0);
  EXPECT_EQ(lookup("1.0.0.1"), 0);
  EXPECT_EQ(name_of("2.0.0.1"), "us");
  ASSERT_EQ(load(AF_INET, "16777471,16777216,AU\n"), 0);
  EXPECT_EQ(reports(), first);  // logged once for the whole run
}

TEST_F(GeoipTest, DigestCoversEveryByteRead) {
  EXPECT_EQ(std::string(geoip_db_digest(AF_INET)), std::string(40, '0'));
  // The second line is rejected by the parser but still enters the digest, which is taken over the
  // raw bytes.
  const std::string body = "16777216,16777471,AU\nbad line\n";
  ASSERT_EQ(load(AF_INET, body), 0);
  char raw[20];
  crypto_digest(raw, body.data(), body.size());
  const std::string expect = hex_str(raw, 20);
  EXPECT_EQ(std::string(geoip_db_digest(AF_INET)), expect);

  // The ranges are the same as before, but the added comment changes the digest. A 20-byte digest
  // prints as 40 hex digits, and all zeros means that nothing is loaded.
  ASSERT_EQ(load(AF_INET, "# new comment\n" + body), 0);
  EXPECT_NE(std::string(geoip_db_digest(AF_INET)), expect);
  EXPECT_EQ(std::string(geoip_db_digest(AF_INET6)), std::string(40, '0'));

  geoip_free_all();
  EXPECT_EQ(std::string(geoip_db_digest(AF_INET)), std::string(40, '0'));
  EXPECT_FALSE(geoip_is_loaded(AF_INET));
}

TEST_F(GeoipTest, MissingFileKeepsTheLoadedData) {
  ASSERT_EQ(load(AF_INET, "16777216,16777471,AU\n"), 0);
  const std::string digest = geoip_db_digest(AF_INET);
  log_capture logs;
  // The failure is logged at the severity passed in, here LOG_INFO, and the old table and digest
  // stay in use.
  EXPECT_EQ(geoip_load_file(AF_INET, dir_.sub("missing").c_str(), LOG_INFO),
            -1);
  EXPECT_TRUE(logs.has(LOG_INFO, "Failed to open GEOIP file")) << logs.dump();
  EXPECT_EQ(name_of("1.0.0.1"), "au");
  EXPECT_EQ(geoip_db_digest(AF_INET), digest);
}

TEST_F(GeoipTest, LongLinesAreReadInPieces) {
  // A 600-byte comment is read as two lines; the second is a bad line.
  log_capture logs;
  // The second piece starts with 'x' and not '#', so it is no longer taken for a comment. The line
  // after it is still read from its start.
  ASSERT_EQ(load(AF_INET, "#" + std::string(599, 'x') + "\n1,2,AU\n"), 0);
  EXPECT_TRUE(logs.has("Unable to parse line")) << logs.dump();
  EXPECT_EQ(name_of("0.0.0.1"), "au");
}

}  // namespace
