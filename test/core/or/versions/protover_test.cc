// Protocol lists: the text grammar and its canonical encoding, the support
// tests, what this program lacks of a consensus list, the authorities'
// vote, and the lists assumed for old versions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/or/versions/protocol_list.h"
#include "core/or/versions/protover.h"
#include "lib/err/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/log_capture.h"
#include "support/owned_strings.h"

namespace {

// Drops the cached parse of the supported list after each test.
class Protover : public ::testing::Test {
 protected:
  void TearDown() override { protover_free_all(); }
};

// The canonical text of TEXT, or "<invalid>".
std::string reencode(const std::string &text) {
  // An empty list is a success that encodes to the empty text, so refusal needs a marker of its
  // own.
  auto list = parse_protocol_entries(text);
  return list ? encode_protocol_entries(*list) : "<invalid>";
}

// The text is a std::string so that a row can carry a NUL byte.
struct grammar_row {
  const char *name;
  std::string text;
  const char *encoded;  // "<invalid>" when the text must be refused
};

TEST_F(Protover, ListsParseAndEncodeCanonically) {
  // Merging happens inside one entry only: 3,1-2,2-5,7 covers 1 to 5 and 7 and becomes 1-5,7,
  // while two Relay entries stay apart in their order. Versions run from 0 to 63. The NUL row
  // gives its length, 15, because a plain literal would end at the NUL and leave the valid text
  // Link=1.
  const std::vector<grammar_row> rows = {
      {"empty text is the empty list", "", ""},
      {"entry without versions", "Link=", "Link="},
      {"canonical runs stay", "Link=1-3,5,7-9", "Link=1-3,5,7-9"},
      {"runs are sorted", "Link=5,1-3", "Link=1-3,5"},
      {"overlaps and neighbours merge", "Link=3,1-2,2-5,7", "Link=1-5,7"},
      {"whole range", "Link=0-63", "Link=0-63"},
      {"one-version range", "Link=4-4", "Link=4"},
      {"leading zeros", "Link=007", "Link=7"},
      {"extra spaces between and after", "Link=1  Relay=2  ",
       "Link=1 Relay=2"},
      {"repeated names stay in order", "Relay=2 Link=1 Relay=3",
       "Relay=2 Link=1 Relay=3"},
      {"dashes and digits in names", "Li-nk2=1", "Li-nk2=1"},
      {"leading space", " Link=1", "<invalid>"},
      {"no name", "=1", "<invalid>"},
      {"no equals sign", "Link", "<invalid>"},
      {"second entry without equals sign", "Link=1 Relay", "<invalid>"},
      {"trailing comma", "Link=1,", "<invalid>"},
      {"empty range between commas", "Link=1,,2", "<invalid>"},
      {"leading comma", "Link=,1", "<invalid>"},
      {"descending range", "Link=2-1", "<invalid>"},
      {"version 64", "Link=64", "<invalid>"},
      {"range up to 64", "Link=1-64", "<invalid>"},
      {"number that overflows", "Link=99999999999999999999", "<invalid>"},
      {"open range", "Link=1-", "<invalid>"},
      {"three-part range", "Link=1-2-3", "<invalid>"},
      {"negative version", "Link=-1", "<invalid>"},
      {"letter for a version", "Link=a", "<invalid>"},
      {"letter after a version", "Link=1a", "<invalid>"},
      {"second equals sign", "Link=1=2", "<invalid>"},
      {"underscore in name", "Li_nk=1", "<invalid>"},
      {"tab is no separator", "Link=1\tRelay=2", "<invalid>"},
      {"byte above 127 in name", "Li\xc3\xa9nk=1", "<invalid>"},
      {"embedded NUL", std::string("Link=1\0 Relay=2", 15), "<invalid>"},
  };
  for (const grammar_row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.encoded, reencode(row.text));
    const bool invalid = std::string(row.encoded) == "<invalid>";
    // The checker takes a C string and would see only the valid part before the NUL, so that row
    // is left to the parser alone.
    if (row.text.find('\0') == std::string::npos) {
      EXPECT_EQ(invalid, protover_list_is_invalid(row.text.c_str()) == 1);
    }
  }
}

TEST_F(Protover, NamesUpToOneHundredCharacters) {
  // A name of exactly the limit must pass; one more character must be refused.
  const std::string longest(MAX_PROTOCOL_NAME_LENGTH, 'N');
  EXPECT_EQ(longest + "=1", reencode(longest + "=1"));

  log_capture logs;
  const std::string too_long = longest + "Z";
  EXPECT_EQ(1, protover_list_is_invalid((too_long + "=1").c_str()));
  const captured_log_t *warning = logs.find("very large protocol name");
  // ASSERT ends the test here on a null pointer, since the lines below dereference it.
  ASSERT_NE(nullptr, warning) << logs.dump();
  EXPECT_EQ(LOG_WARN, warning->severity);
  EXPECT_EQ(LD_NET, warning->domain);
  EXPECT_NE(std::string::npos, warning->msg.find("100 characters"));
  // The Z is the character beyond the limit. Finding it before the closing quote shows that the
  // warning prints the whole name, not one cut to the limit.
  EXPECT_NE(std::string::npos, warning->msg.find("\"" + too_long + "\""));
}

struct support_row {
  const char *name;
  const char *list;
  protocol_type_t type;
  uint32_t version;
  int exact;     // protocol_list_supports_protocol
  int or_later;  // protocol_list_supports_protocol_or_later
};

TEST_F(Protover, SupportTests) {
  // The two tests differ in more than the version. For Link=3-5 and version 2, exact says no, but
  // or-later says yes because 3 is above 2. Exact matches the case of the name and reads its first
  // entry only, so Relay=2 Relay=3 does not support 3; or-later ignores case and looks at every
  // entry. A malformed list supports nothing, even where its first entry is well formed. Versions
  // of 64 and above must give 0, including 4000000000, which does not fit a signed 32-bit integer.
  const std::vector<support_row> rows = {
      {"top of a range", "Link=3-5", PRT_LINK, 5, 1, 1},
      {"above a range", "Link=3-5", PRT_LINK, 6, 0, 0},
      {"below a range counts as later", "Link=3-5", PRT_LINK, 2, 0, 1},
      {"name case counts for exact only", "link=3-5", PRT_LINK, 4, 0, 1},
      {"no later version", "Relay=2", PRT_RELAY, 3, 0, 0},
      {"a later version after a gap", "Relay=2,4", PRT_RELAY, 3, 0, 1},
      {"first entry of a name decides exact", "Relay=2 Relay=3", PRT_RELAY,
       3, 0, 1},
      {"any entry counts for later", "relay=1 Relay=2 RELAY=9", PRT_RELAY, 9,
       0, 1},
      {"other protocol", "Link=3-5", PRT_RELAY, 3, 0, 0},
      {"entry without versions", "Link=", PRT_LINK, 0, 0, 0},
      {"version 0", "Cons=0", PRT_CONS, 0, 1, 1},
      {"version 63", "Conflux=63", PRT_CONFLUX, 63, 1, 1},
      {"version 64", "Link=0-63", PRT_LINK, 64, 0, 0},
      {"huge version", "Link=0-63", PRT_LINK, 4000000000u, 0, 0},
      {"malformed list", "Link=3-5 Relay", PRT_LINK, 4, 0, 0},
      {"empty list", "", PRT_LINK, 4, 0, 0},
  };
  for (const support_row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.exact,
              protocol_list_supports_protocol(row.list, row.type, row.version));
    EXPECT_EQ(row.or_later, protocol_list_supports_protocol_or_later(
                                row.list, row.type, row.version));
  }
}

// The per-type table and the supported text must say the same.
TEST_F(Protover, SupportedTableMatchesSupportedList) {
  const std::string supported = protover_get_supported_protocols();
  // Running up to PRT_COUNT takes in a newly added type without a change here.
  for (int t = 0; t < PRT_COUNT; ++t) {
    const auto type = static_cast<protocol_type_t>(t);
    const std::string entry = std::string(protocol_type_to_str(type)) + "=" +
                              protover_get_supported(type);
    SCOPED_TRACE(entry);
    // The version text in the table must already be canonical, sorted and merged, or it would come
    // back changed.
    EXPECT_EQ(entry, reencode(entry));
    // The spaces around both texts force a match of a whole entry. Without them an entry Link=1
    // would also be found inside Link=1-5 or at the end of a longer name.
    EXPECT_NE(std::string::npos, (" " + supported + " ").find(" " + entry + " "));
    // The loop goes one past 63, the highest version, so that both sides must also agree on
    // refusing 64.
    for (uint32_t v = 0; v <= 64; ++v)
      EXPECT_EQ(protocol_list_supports_protocol(entry.c_str(), type, v),
                protover_is_supported_here(type, v))
          << "version " << v;
  }
  EXPECT_EQ(supported, reencode(supported));
}

TEST_F(Protover, RecommendedAndRequiredListsAreSupportedHere) {
  for (const char *list : {protover_get_recommended_client_protocols(),
                           protover_get_recommended_relay_protocols(),
                           protover_get_required_client_protocols(),
                           protover_get_required_relay_protocols()}) {
    SCOPED_TRACE(list);
    // This check has to stand beside the next one, because protover_all_supported also returns 1
    // for a list it cannot parse.
    EXPECT_EQ(0, protover_list_is_invalid(list));
    char *missing = nullptr;
    // A list we recommend or require must not name a version missing from our own table, so
    // raising one of these lists means supporting the version first.
    EXPECT_EQ(1, protover_all_supported(list, &missing));
    EXPECT_EQ(nullptr, missing);
  }
}

TEST_F(Protover, UnknownTypeIsNamedUnknownAfterOneReport) {
  // PRT_COUNT is the first value past the real types; the -1 below tests the other end.
  const auto bad = static_cast<protocol_type_t>(PRT_COUNT);
  log_capture logs;
  EXPECT_STREQ("UNKNOWN", protocol_type_to_str(bad));
  EXPECT_STREQ("UNKNOWN", protocol_type_to_str(bad));
  EXPECT_STREQ("UNKNOWN",
               protocol_type_to_str(static_cast<protocol_type_t>(-1)));
  // Three calls with two different bad values share a single report. The count is taken before the
  // support tests below, so it covers the naming calls only.
  EXPECT_EQ(1, logs.count("Future instances of this warning will be silenced"))
      << logs.dump();
  // The bad type matches no entry, and both support tests answer 0 instead of stopping the
  // program.
  EXPECT_EQ(0, protocol_list_supports_protocol("Link=1", bad, 1));
  EXPECT_EQ(0, protover_is_supported_here(bad, 1));
}

TEST_F(Protover, SupportedRangeOfUnknownTypeIsFatal) {
  // Asking for the range of an unknown type aborts, unlike the support tests, which answer 0. The
  // death test runs the call in a child process and matches the pattern against its standard
  // error, so errors have to be sent there.
  EXPECT_DEATH(with_errors_on_stderr([] {
                 (void)protover_get_supported(
                     static_cast<protocol_type_t>(PRT_COUNT));
               }),
               "Assertion");
}

struct all_supported_row {
  const char *name;
  const char *list;
  int supported;
  const char *missing;  // "<null>" when nothing is handed back
};

TEST_F(Protover, AllSupportedNamesWhatIsMissing) {
  // An entry is cut down to the versions we lack and dropped when none remain: Link=3-7 leaves
  // Link=6-7, while Cons=1 disappears from the third but last row. The rows depend on our own
  // table, for example on Link ending at 5 and Relay lacking 1, and must follow when it changes.
  const std::vector<all_supported_row> rows = {
      {"no list", nullptr, 1, "<null>"},
      {"empty list", "", 1, "<null>"},
      {"our own list", protover_get_supported_protocols(), 1, "<null>"},
      {"versions beyond ours and a foreign name", "Link=3-7 Foo=1", 0,
       "Link=6-7 Foo=1"},
      {"entry without versions is never missing", "Foo= Link=", 1,
       "<null>"},
      {"name case counts", "link=3", 0, "link=3"},
      {"only the missing entries, in order", "Relay=1-2 Cons=1 Link=2-3", 0,
       "Relay=1 Link=2"},
      {"repeated name, each entry alone", "Link=1 Link=7", 0,
       "Link=1 Link=7"},
  };
  for (const all_supported_row &row : rows) {
    SCOPED_TRACE(row.name);
    // It starts as null so that a call handing nothing back can be told from one handing back
    // text.
    char *missing = nullptr;
    EXPECT_EQ(row.supported, protover_all_supported(row.list, &missing));
    EXPECT_EQ(row.missing, take(missing));
    // The caller may pass null when it only wants the answer; the answer must not depend on that.
    EXPECT_EQ(row.supported, protover_all_supported(row.list, nullptr));
  }
}

TEST_F(Protover, MalformedConsensusListCountsAsSupported) {
  log_capture logs;
  // The counter may already stand above zero, so only its growth over this test is checked.
  const uint64_t bugs = vek_bug_get_count();
  char *missing = nullptr;
  // The whole list is given up, so the readable Link entry in front is not reported as missing
  // either.
  EXPECT_EQ(1, protover_all_supported("Link=9 Relay=\n", &missing));
  EXPECT_EQ(nullptr, missing);
  EXPECT_LT(bugs, vek_bug_get_count());
  // The newline appears in the log as a backslash and an n, so text from outside cannot break the
  // log line.
  EXPECT_TRUE(logs.has(LOG_WARN,
                       "Received an unparseable protocol list "
                       "\"Link=9 Relay=\\n\" from the consensus"))
      << logs.dump();
}

// The threshold is the number of lists that must name a version for it to be kept; it is signed
// because a negative one is accepted and acts as 0.
struct vote_row {
  const char *name;
  std::vector<const char *> lists;
  int threshold;
  const char *consensus;
};

TEST_F(Protover, VoteKeepsVersionsListedByEnoughAuthorities) {
  // Votes for Link are 1, 2, 3, 2 and 1 for versions 1 to 5, and Relay=1 has one. A threshold of 2
  // therefore keeps 2-4, and 3 keeps only 3.
  const std::vector<const char *> three = {"Link=1-3", "Link=2-4",
                                           "Link=3-5 Relay=1"};
  // With threshold 0 a version nobody listed has enough votes, so each name seen gets 0-63, even
  // Link= without versions. Byte order puts capitals before small letters, hence B, Link, a, b. In
  // the repeated-name row, Link=1 reaches two votes only because the later Link=2 does not replace
  // it.
  const std::vector<vote_row> rows = {
      {"majority of three", three, 2, "Link=2-4"},
      {"any vote", three, 1, "Link=1-5 Relay=1"},
      {"all three", three, 3, "Link=3"},
      {"more than voted", three, 4, ""},
      {"threshold 0 votes every version of every name", three, 0,
       "Link=0-63 Relay=0-63"},
      {"negative threshold as 0", {"Link="}, -1, "Link=0-63"},
      {"no lists", {}, 1, ""},
      {"names in byte order", {"b=1 B=2 a=3 Link=4"}, 1,
       "B=2 Link=4 a=3 b=1"},
      {"first entry of a name per list", {"Link=1 Link=2", "Link=1"}, 2,
       "Link=1"},
      {"name without versions left out", {"Link= Relay=1"}, 1, "Relay=1"},
      {"version 63 counted", {"Cons=63", "Cons=62-63"}, 2, "Cons=63"},
  };
  for (const vote_row &row : rows) {
    SCOPED_TRACE(row.name);
    smartlist_t *lists = smartlist_new();
    // The list borrows pointers to string literals, so only the list itself may be freed
    // afterwards. The cast is needed because it stores non-const pointers.
    for (const char *l : row.lists)
      smartlist_add(lists, const_cast<char *>(l));
    EXPECT_EQ(row.consensus, take(protover_compute_vote(lists, row.threshold)));
    smartlist_free(lists);
  }
}

TEST_F(Protover, VoteSkipsMalformedListsWithAWarning) {
  log_capture logs;
  smartlist_t *lists = smartlist_new();
  for (const char *l : {"Link=1-3", "Link=1-3,", "Link=3"})
    smartlist_add(lists, const_cast<char *>(l));
  // Only version 3 is in both well-formed lists. Had the malformed one been counted up to its
  // trailing comma, versions 1 and 2 would have two votes as well and the result would be
  // Link=1-3.
  EXPECT_EQ("Link=3", take(protover_compute_vote(lists, 2)));
  smartlist_free(lists);
  EXPECT_TRUE(logs.has(LOG_WARN,
                       "I failed with parsing a protocol list from an "
                       "authority. The offending string was: \"Link=1-3,\""))
      << logs.dump();
}

// The largest vote there can be: 255 authorities agreeing on everything
// must not wrap the per-version counters.
TEST_F(Protover, VoteCountsUpTo255Lists) {
  smartlist_t *lists = smartlist_new();
  for (int i = 0; i < 255; ++i)
    smartlist_add(lists, const_cast<char *>("Link=0-63"));
  // The threshold equals the number of lists, so a single lost vote or a wrapped counter would
  // empty the result. 255 is also the largest value an 8-bit counter holds.
  EXPECT_EQ("Link=0-63", take(protover_compute_vote(lists, 255)));
  smartlist_free(lists);
}

// An empty list means that nothing is assumed for the version; a null version is allowed.
struct old_version_row {
  const char *name;
  const char *version;
  const char *list;
};

TEST_F(Protover, ListsAssumedForOldVersions) {
  const char *v0291 =
      "Cons=1-2 Desc=1-2 DirCache=1 HSDir=1 HSIntro=3 HSRend=1-2 Link=1-4 "
      "LinkAuth=1 Microdesc=1-2 Relay=1-2";
  const char *v0275 =
      "Cons=1-2 Desc=1-2 DirCache=1 HSDir=1 HSIntro=3 HSRend=1 Link=1-4 "
      "LinkAuth=1 Microdesc=1-2 Relay=1-2";
  const char *v02419 =
      "Cons=1 Desc=1 DirCache=1 HSDir=1 HSIntro=3 HSRend=1 Link=1-4 "
      "LinkAuth=1 Microdesc=1 Relay=1-2";
  const std::vector<old_version_row> rows = {
      {"recent enough to announce its own", "Vek 0.2.9.3-alpha", ""},
      {"just before announcing", "Vek 0.2.9.2-alpha", v0291},
      {"first of its row", "Vek 0.2.9.1-alpha", v0291},
      {"last of the next row", "Vek 0.2.9.0", v0275},
      {"first of the 0.2.7.5 row", "Vek 0.2.7.5", v0275},
      {"in the oldest row", "Vek 0.2.6.10", v02419},
      {"first of the oldest row", "Vek 0.2.4.19", v02419},
      {"older than every row", "Vek 0.2.3.25", ""},
      {"no version", nullptr, ""},
      {"without the product word", "0.2.6.10", ""},
      {"unparsable version", "Vek 0.2.x", ""},
  };
  for (const old_version_row &row : rows) {
    SCOPED_TRACE(row.name);
    // The result is compared as a C string, so a case without an assumed list must give an empty
    // string rather than null.
    EXPECT_STREQ(row.list, protover_compute_for_old_vek(row.version));
    EXPECT_EQ(0, protover_list_is_invalid(row.list));
  }
}

}  // namespace
