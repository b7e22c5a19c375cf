// Version strings: the grammar, the order, our version against
// recommended lists, sorting, platform lines and the release date.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/or/versions/versions.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/time_fmt.h"
#include "lib/malloc/malloc.h"
#include "lib/version/vek_version.h"
#include "support/log_capture.h"
#include "support/owned_strings.h"

namespace {

// The fields of a parsed version that the rows check.
struct fields {
  // Rows fill this struct by position, so reordering the members would silently change what their
  // braces mean.
  int32_t major, minor, micro;
  vek_version_status_t status;
  int32_t patchlevel;
  std::string tag;
  // The defaults here and below let a row stop after the tag when it expects no revision and no
  // digest.
  int32_t revision = 0;
  std::string git_hex = "";  // the digest in lower-case hex
};

fields fields_of(const vek_version_t &v) {
  std::string hex;
  // The digest is raw bytes that may include zeros, as in git-00, so its stored length ends the
  // loop and not a NUL.
  for (int i = 0; i < v.git_digest_len; ++i) {
    char byte[3];
    // The buffer holds two digits and the NUL. Without the cast a signed byte such as 0xab would
    // be widened to ffffffab, of which the buffer keeps only ff.
    snprintf(byte, sizeof(byte), "%02x",
             static_cast<unsigned char>(v.git_digest[i]));
    hex += byte;
  }
  return {v.major, v.minor, v.micro, v.status, v.patchlevel,
          v.status_tag, v.revision, hex};
}

// Comparing member by member makes a failure name the field that differs, and the digest shows up
// as readable hex.
void expect_fields(const fields &want, const vek_version_t &v) {
  const fields got = fields_of(v);
  EXPECT_EQ(want.major, got.major);
  EXPECT_EQ(want.minor, got.minor);
  EXPECT_EQ(want.micro, got.micro);
  EXPECT_EQ(want.status, got.status);
  EXPECT_EQ(want.patchlevel, got.patchlevel);
  EXPECT_EQ(want.tag, got.tag);
  EXPECT_EQ(want.revision, got.revision);
  EXPECT_EQ(want.git_hex, got.git_hex);
}

struct parse_row {
  const char *name;
  std::string text;
  fields want;
};

// These 40 digits stand for 20 bytes, the longest digest accepted; the refused rows append to
// them.
const std::string k40Hex = "00112233445566778899aabbccddeeff01234567";

TEST(VersionParse, AcceptedVersions) {
  // Numbers that are left out become 0, and the number after rc or pre lands in the patch level:
  // 0.3.1rc2 has micro 1 and patch level 2. Revisions are clamped, not wrapped: 4294967297 is
  // 2^32+1 and would turn into 1 if cut to 32 bits. An overlong tag is cut to 31 characters, while
  // an overlong git suffix makes the whole version invalid.
  const std::vector<parse_row> rows = {
      {"four numbers", "0.4.9.18", {0, 4, 9, VER_RELEASE, 18, ""}},
      {"with a tag", "0.2.4.8-alpha", {0, 2, 4, VER_RELEASE, 8, "alpha"}},
      {"tag and git suffix", "0.4.9.18-alpha-dev (git-0123456789abcdef)",
       {0, 4, 9, VER_RELEASE, 18, "alpha-dev", 0, "0123456789abcdef"}},
      {"release candidate", "0.3.1rc2", {0, 3, 1, VER_RC, 2, ""}},
      {"pre-release", "0.1.2pre7-x", {0, 1, 2, VER_PRE, 7, "x"}},
      {"three numbers", "0.4.9", {0, 4, 9, VER_RELEASE, 0, ""}},
      {"two numbers", "1.2", {1, 2, 0, VER_RELEASE, 0, ""}},
      {"tag after two numbers", "1.2-dev", {1, 2, 0, VER_RELEASE, 0, "dev"}},
      {"tag after three numbers", "1.2.3-dev",
       {1, 2, 3, VER_RELEASE, 0, "dev"}},
      {"dot before the tag", "1.2.3.4.dev", {1, 2, 3, VER_RELEASE, 4, "dev"}},
      {"tag glued to the patch level", "1.2.3.4dev",
       {1, 2, 3, VER_RELEASE, 4, "dev"}},
      {"empty tag after a dash", "1.2.3-", {1, 2, 3, VER_RELEASE, 0, ""}},
      {"product word", "Vek 0.4.9.18", {0, 4, 9, VER_RELEASE, 18, ""}},
      {"product word in lower case", "vek 0.4.9.18",
       {0, 4, 9, VER_RELEASE, 18, ""}},
      {"largest numbers", "2147483647.2147483647.2147483647.2147483647",
       {INT32_MAX, INT32_MAX, INT32_MAX, VER_RELEASE, INT32_MAX, ""}},
      {"revision", "0.4.9.18 (r1234)",
       {0, 4, 9, VER_RELEASE, 18, "", 1234}},
      {"negative revision", "0.4.9.18 (r-5)",
       {0, 4, 9, VER_RELEASE, 18, "", -5}},
      {"revision without digits", "0.4.9.18 (rabc)",
       {0, 4, 9, VER_RELEASE, 18, "", 0}},
      {"revision beyond 32 bits is clamped", "0.4.9.18 (r4294967297)",
       {0, 4, 9, VER_RELEASE, 18, "", INT32_MAX}},
      {"revision beyond 64 bits is clamped", "0.4.9.18 (r99999999999999999999)",
       {0, 4, 9, VER_RELEASE, 18, "", INT32_MAX}},
      {"negative revision beyond 32 bits is clamped",
       "0.4.9.18 (r-4294967297)", {0, 4, 9, VER_RELEASE, 18, "", INT32_MIN}},
      {"longest git suffix", "0.4.9.18 (git-" + k40Hex + ")",
       {0, 4, 9, VER_RELEASE, 18, "", 0, k40Hex}},
      {"upper-case git suffix", "0.4.9.18 (git-ABCD)",
       {0, 4, 9, VER_RELEASE, 18, "", 0, "abcd"}},
      {"other trailing text ignored", "0.4.9.18 on FreeBSD",
       {0, 4, 9, VER_RELEASE, 18, ""}},
      {"tag of 31 kept", "1.2-" + std::string(31, 't'),
       {1, 2, 0, VER_RELEASE, 0, std::string(31, 't')}},
      {"tag of 40 cut to 31", "1.2-" + std::string(40, 't'),
       {1, 2, 0, VER_RELEASE, 0, std::string(31, 't')}},
  };
  for (const parse_row &row : rows) {
    SCOPED_TRACE(row.name);
    // It is left uninitialised, so a field the parser forgets to set can show up as a wrong value.
    vek_version_t v;
    // ASSERT stops at the first refused text, because the fields of a failed parse must not be
    // read.
    ASSERT_EQ(0, vek_version_parse(row.text.c_str(), &v));
    expect_fields(row.want, v);
  }
}

TEST(VersionParse, RefusedVersions) {
  const std::vector<std::pair<const char *, std::string>> rows = {
      {"empty", ""},
      {"product word only", "Vek "},
      {"one number", "1"},
      {"no minor after the dot", "1."},
      {"letters", "a.b"},
      {"space after three numbers", "0.4.9 (r1234)"},
      {"space after two numbers", "0.4 on FreeBSD"},
      {"other text after three numbers", "0.4.9x"},
      {"dot without a patch level", "0.4.9.x"},
      {"rc without a number", "0.4.9rc"},
      {"number above 2^31-1", "0.2147483648.1"},
      {"sign", "0.+4.9"},
      {"leading space", " 0.4.9"},
      {"product word without a space", "Vek0.4.9"},
      {"git suffix of 41 hex digits", "0.4.9.18 (git-" + k40Hex + "8)"},
      {"git suffix of 42 hex digits", "0.4.9.18 (git-" + k40Hex + "89)"},
      {"git suffix of odd length", "0.4.9.18 (git-abc)"},
      {"empty git suffix", "0.4.9.18 (git-)"},
      {"git suffix not hex", "0.4.9.18 (git-zz)"},
      {"unclosed git suffix", "0.4.9.18 (git-abcd"},
  };
  for (const auto &[name, text] : rows) {
    SCOPED_TRACE(name);
    vek_version_t v;
    EXPECT_EQ(-1, vek_version_parse(text.c_str(), &v));
  }
}

// Both texts must parse, and older must sort strictly before newer.
struct compare_row {
  const char *name;
  const char *older;
  const char *newer;
};

// Only the sign of a comparison is relied on, not its size: 7 becomes 1-0=1 and -3 becomes 0-1=-1.
int sign(int x) { return (x > 0) - (x < 0); }

TEST(VersionCompare, OrdersByEachFieldInTurn) {
  const std::vector<compare_row> rows = {
      {"numbers, not text", "0.9.99.99", "0.10.0.0"},
      {"major first", "0.99.99.99", "1.0.0.0"},
      {"micro", "0.4.8.99", "0.4.9.0"},
      {"pre before rc", "0.4.9pre9", "0.4.9rc1"},
      {"rc before release", "0.4.9rc9", "0.4.9.1"},
      {"status before patch level", "0.4.9rc9", "0.4.9.0"},
      {"patch level", "0.4.9.2", "0.4.9.18"},
      {"empty tag first", "0.4.9.18", "0.4.9.18-alpha"},
      {"tags by strcmp", "0.4.9.18-alpha", "0.4.9.18-beta"},
      {"revision", "0.4.9.18 (r2)", "0.4.9.18 (r3)"},
      {"revision beyond 32 bits stays above", "0.4.9.18 (r2)",
       "0.4.9.18 (r4294967297)"},
      {"revisions whose difference overflows 32 bits",
       "0.4.9.18 (r-2000000000)", "0.4.9.18 (r2000000000)"},
      {"extreme revisions", "0.4.9.18 (r-2147483648)",
       "0.4.9.18 (r2147483647)"},
      {"largest against smallest numbers", "0.0.0.0",
       "2147483647.0.0.0"},
      {"no git digest first", "0.4.9.18", "0.4.9.18 (git-00)"},
      {"shorter git digest first", "0.4.9.18 (git-ffff)",
       "0.4.9.18 (git-000000)"},
      {"git digests by bytes", "0.4.9.18 (git-7fff)", "0.4.9.18 (git-8000)"},
  };
  for (const compare_row &row : rows) {
    SCOPED_TRACE(row.name);
    vek_version_t older;
    vek_version_t newer;
    ASSERT_EQ(0, vek_version_parse(row.older, &older));
    ASSERT_EQ(0, vek_version_parse(row.newer, &newer));
    EXPECT_EQ(-1, sign(vek_version_compare(&older, &newer)));
    // The swapped call must give the opposite sign, or sorting with this comparison would be
    // unreliable.
    EXPECT_EQ(1, sign(vek_version_compare(&newer, &older)));
    EXPECT_EQ(0, vek_version_compare(&older, &older));
  }
}

TEST(VersionCompare, EqualWhenOnlyIgnoredTextDiffers) {
  vek_version_t a;
  vek_version_t b;
  // Neither the product word nor the system name is kept in the parsed version, so they cannot
  // make two versions differ.
  ASSERT_EQ(0, vek_version_parse("Vek 0.4.9.18 on FreeBSD", &a));
  ASSERT_EQ(0, vek_version_parse("0.4.9.18 on Linux", &b));
  EXPECT_EQ(0, vek_version_compare(&a, &b));
}

TEST(VersionCompare, SameSeriesSharesThreeNumbers) {
  vek_version_t a;
  vek_version_t b;
  vek_version_t c;
  ASSERT_EQ(0, vek_version_parse("0.4.9.2-alpha", &a));
  ASSERT_EQ(0, vek_version_parse("0.4.9rc7", &b));
  ASSERT_EQ(0, vek_version_parse("0.4.10.2-alpha", &c));
  // Status, patch level and tag play no part: a release and a release candidate of 0.4.9 belong
  // together, while 0.4.10 is another series.
  EXPECT_TRUE(vek_version_same_series(&a, &b));
  EXPECT_FALSE(vek_version_same_series(&a, &c));
}

struct obsolete_row {
  const char *name;
  const char *list;
  version_status_t status;
};

TEST(VersionObsolete, ClassifiesOurVersion) {
  const std::vector<obsolete_row> rows = {
      {"newest of our series, newer series exist", "0.4.9.10, 0.5.0.1",
       VS_NEW_IN_SERIES},
      {"newer in our series, older elsewhere", "0.4.8.5, 0.4.9.20",
       VS_UNRECOMMENDED},
      {"older and newer series", "0.4.8.5, 0.5.0.1", VS_UNRECOMMENDED},
      {"only newer", "0.4.9.20", VS_OLD},
      {"only older", "0.4.8.5", VS_NEW},
      {"listed", "0.4.8.5,0.4.9.18,0.5.0.1", VS_RECOMMENDED},
      {"listed with the product word", "Vek 0.4.9.18", VS_RECOMMENDED},
      {"listed after spaces", "0.4.8.5 ,  0.4.9.18 ", VS_RECOMMENDED},
      {"listed, later items ignored", "0.4.9.18, garbage", VS_RECOMMENDED},
      {"empty", "", VS_EMPTY},
      {"unparsable items skipped", "junk, 0.4.8.5, 0.4.x", VS_NEW},
      {"nothing parses", "junk, more junk", VS_UNRECOMMENDED},
      {"only separators", " , ,", VS_UNRECOMMENDED},
  };
  // The rows are written around this version. A version bump stops the test here and calls for new
  // rows, instead of failing them one by one.
  ASSERT_STREQ("0.4.9.18", get_version());
  for (const obsolete_row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.status, vek_version_is_obsolete(get_version(), row.list));
  }
}

TEST(VersionObsolete, OurOwnVersionMustParse) {
  // An unreadable version of our own ends the program, while unreadable list items are skipped.
  // The parentheses are escaped because the expected message is a regular expression.
  EXPECT_DEATH(with_errors_on_stderr(
                   [] { (void)vek_version_is_obsolete("vek", "0.4.9.18"); }),
               "I couldn't parse my own version \\(vek\\)");
}

std::vector<std::string> sorted(const std::vector<const char *> &items,
                                int remove_duplicates) {
  smartlist_t *list = smartlist_new();
  // The list gets copies of its own, since sorting may drop duplicates and string literals could
  // not be freed.
  for (const char *item : items)
    smartlist_add_strdup(list, item);
  sort_version_list(list, remove_duplicates);
  return take_list(list);
}

TEST(VersionSort, ParsedVersionsFirstThenText) {
  const std::vector<const char *> items = {
      "0.4.9.18", "zeta", "0.10.0.1", "0.4.9.2", "alpha", "0.4.9.18",
      "zeta"};
  EXPECT_EQ((std::vector<std::string>{"0.4.9.2", "0.4.9.18", "0.10.0.1",
                                      "alpha", "zeta"}),
            sorted(items, 1));
  EXPECT_EQ((std::vector<std::string>{"0.4.9.2", "0.4.9.18", "0.4.9.18",
                                      "0.10.0.1", "alpha", "zeta", "zeta"}),
            sorted(items, 0));
}

struct platform_row {
  const char *name;
  std::string platform;
  int strict;
  // 1 means a version was read, 0 that the line is not one of ours, and -1 that it is ours but its
  // version is refused.
  int result;
  // Read only when the result is 1, so other rows leave it out.
  fields want = {};
};

TEST(VersionPlatform, ReadsTheVersionOfOurPlatformLines) {
  // The system name is split off before parsing, which is why three numbers followed by a system
  // pass here although vek_version_parse refuses them. A revision or git suffix in parentheses
  // stays with the version. The length limit counts the version without the product word: 1.2- has
  // 4 characters, so 122 more make 126 and pass, and 123 more make 127 and fail.
  const std::vector<platform_row> rows = {
      {"version and system", "Vek 0.4.9.18 on FreeBSD", 1, 1,
       {0, 4, 9, VER_RELEASE, 18, ""}},
      {"several spaces", "Vek    0.4.9.18-dev on FreeBSD", 1, 1,
       {0, 4, 9, VER_RELEASE, 18, "dev"}},
      {"revision suffix", "Vek 0.4.9.18 (r123) on FreeBSD", 1, 1,
       {0, 4, 9, VER_RELEASE, 18, "", 123}},
      {"git suffix", "Vek 0.4.9.18-dev (git-abcd) on FreeBSD", 1, 1,
       {0, 4, 9, VER_RELEASE, 18, "dev", 0, "abcd"}},
      {"three numbers and a system", "Vek 0.4.9 on FreeBSD", 1, 1,
       {0, 4, 9, VER_RELEASE, 0, ""}},
      {"negative revision, lenient", "Vek 0.4.9.18 (r-1)", 0, 1,
       {0, 4, 9, VER_RELEASE, 18, "", -1}},
      {"negative revision, strict", "Vek 0.4.9.18 (r-1)", 1, -1},
      {"another program", "Other 0.4.9.18", 1, 0},
      {"product word in lower case", "vek 0.4.9.18", 1, 0},
      {"product word alone", "Vek", 1, 0},
      {"nothing after the product word", "Vek    ", 1, -1},
      {"unparsable version", "Vek 0.x on FreeBSD", 1, -1},
      {"version of 126 characters", "Vek 1.2-" + std::string(122, 't'), 1, 1,
       {1, 2, 0, VER_RELEASE, 0, std::string(31, 't')}},
      {"version of 127 characters", "Vek 1.2-" + std::string(123, 't'), 1,
       -1},
  };
  for (const platform_row &row : rows) {
    SCOPED_TRACE(row.name);
    vek_version_t v;
    ASSERT_EQ(row.result,
              vek_version_parse_platform(row.platform.c_str(), &v, row.strict));
    // After 0 or -1 the struct may be unset, so its fields are left alone.
    if (row.result == 1)
      expect_fields(row.want, v);
  }
}

TEST(VersionPlatform, UnparsableVersionIsLogged) {
  log_capture logs;
  vek_version_t v;
  EXPECT_EQ(-1, vek_version_parse_platform("Vek 0.x.1 on Linux", &v, 0));
  // The message quotes only the version part, without the product word and the system, and it is
  // logged in lenient mode too.
  EXPECT_TRUE(logs.has(LOG_INFO, "Router version '0.x.1' unparseable."))
      << logs.dump();
}

struct new_as_row {
  const char *name;
  const char *platform;
  const char *cutoff;
  int result;
};

TEST(VersionPlatform, AsNewAs) {
  const std::vector<new_as_row> rows = {
      {"newer", "Vek 0.4.9.18 on FreeBSD", "0.4.9.2", 1},
      {"equal", "Vek 0.4.9.2 on FreeBSD", "0.4.9.2", 1},
      {"older", "Vek 0.4.9.1 on FreeBSD", "0.4.9.2", 0},
      {"release is newer than its alpha", "Vek 0.2.4.8", "0.2.4.8-alpha", 0},
      {"another program counts as new", "Other 0.0.1", "0.4.9.2", 1},
      {"unparsable version counts as new", "Vek 0.x", "0.4.9.2", 1},
      {"empty platform counts as new", "", "0.4.9.2", 1},
  };
  for (const new_as_row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.result, vek_version_as_new_as(row.platform, row.cutoff));
  }
}

TEST(VersionPlatform, UnparsableCutoffIsABug) {
  log_capture logs;
  // An unreadable cutoff yields 0, the opposite of an unreadable platform, and is logged as a
  // warning.
  EXPECT_EQ(0, vek_version_as_new_as("Vek 0.4.9.18", "soon"));
  EXPECT_TRUE(logs.has(LOG_WARN, "cutoff version 'soon' unparseable."))
      << logs.dump();
}

TEST(VersionRelease, DateIsMidnightOfTheReleaseDay) {
  // Zeroing the struct sets hour, minute and second to 0, which makes the result midnight in UTC.
  struct tm day = {};
  // Years count from 1900 and months from 0, so 11 below is December, whereas the day of the month
  // counts from 1. The three values have to move along with the release date.
  day.tm_year = 2026 - 1900;
  day.tm_mon = 11;
  day.tm_mday = 2;
  time_t expected = 0;
  ASSERT_EQ(0, vek_timegm(&day, &expected));
  EXPECT_EQ(expected, vek_get_approx_release_date());
}

}  // namespace
