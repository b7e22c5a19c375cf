// "%include" of files, directories and glob patterns.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "support/config_lines.h"
#include "support/log_capture.h"
#include "support/owned_strings.h"
#include "support/temp_dir.h"

namespace {

// Fixture with one temporary directory, one log capture and one list of opened paths per test.
// parse() overwrites rv_ and has_include_ on each call, but opened_ keeps growing until
// take_opened() empties it, so a test that parses twice and wants the paths of one call has to
// take them in between.
class IncludeTest : public ::testing::Test {
 protected:
  // Parses text with includes; the result code goes to rv_.
  std::vector<kv> parse(const std::string &text, int extended = 0) {
    config_line_t *lines = nullptr;
    // Neither 0 nor 1, so a later check of either value proves that the call wrote the flag.
    has_include_ = -1;
    rv_ = config_get_lines_include(text.c_str(), &lines, extended,
                                   &has_include_, opened_);
    // Taken after a failure too: the failing tests expect an empty list here, so lines read before
    // the error must not come out.
    return take_kv(lines);
  }
  // Takes the list of opened paths collected so far.
  std::vector<std::string> take_opened() { return take_items(opened_); }
  void TearDown() override {
    take_opened();
    smartlist_free(opened_);
  }
  std::string inc(const std::string &path) { return "%include " + path + "\n"; }

  temp_dir dir_;
  log_capture logs_;
  smartlist_t *opened_ = smartlist_new();
  int has_include_ = -1;
  int rv_ = 0;
};

TEST_F(IncludeTest, FileIsSplicedInPlace) {
  std::string f = dir_.put("one.conf", "A 1\nB 2\n");
  EXPECT_EQ((std::vector<kv>{{"X", "0"}, {"A", "1"}, {"B", "2"}, {"Y", "3"}}),
            parse("X 0\n" + inc(f) + "Y 3\n"));
  EXPECT_EQ(0, rv_);
  EXPECT_EQ(1, has_include_);
  EXPECT_EQ(std::vector<std::string>{f}, take_opened());
  EXPECT_TRUE(logs_.has(LOG_NOTICE, "Processing configuration path \"" + f +
                                        "\" at recursion level 1."));
  EXPECT_TRUE(
      logs_.has(LOG_NOTICE, "Including configuration file \"" + f + "\"."));
}

TEST_F(IncludeTest, WithoutIncludesTheFlagIsClear) {
  EXPECT_EQ((std::vector<kv>{{"A", "1"}}), parse("A 1\n"));
  EXPECT_EQ(0, has_include_);
  // Plain parsing keeps the directive as an ordinary line.
  config_line_t *lines = nullptr;
  ASSERT_EQ(0, config_get_lines("%include /x\n", &lines, 0));
  EXPECT_EQ((std::vector<kv>{{"%include", "/x"}}), take_kv(lines));
}

TEST_F(IncludeTest, DirectoryGivesItsVisibleNonEmptyFilesInOrder) {
  std::string d = dir_.sub("conf.d");
  mkdir(d.c_str(), 0700);
  // Written in reverse, so the expected order has to come from the names and not from the order of
  // creation.
  dir_.put("conf.d/02-b", "B 2\n");
  dir_.put("conf.d/01-a", "A 1\n");
  dir_.put("conf.d/.hidden", "H 1\n");
  dir_.put("conf.d/empty", "");
  mkdir((d + "/sub").c_str(), 0700);
  dir_.put("conf.d/sub/inner", "S 1\n");
  EXPECT_EQ((std::vector<kv>{{"A", "1"}, {"B", "2"}}), parse(inc(d)));
  EXPECT_EQ(0, rv_);
  // The empty file and the subdirectory are listed although they add no lines; .hidden is not, and
  // sub/inner is absent because a subdirectory is not entered.
  EXPECT_EQ((std::vector<std::string>{d, d + "/01-a", d + "/02-b", d + "/empty",
                                      d + "/sub"}),
            take_opened());
}

TEST_F(IncludeTest, GlobTakesMatchesInByteOrder) {
  dir_.put("b.conf", "B 2\n");
  dir_.put("a.conf", "A 1\n");
  dir_.put("C.conf", "C 3\n");
  dir_.put("skip.txt", "S 1\n");
  std::string pattern = dir_.sub("*.conf");
  // Bytes are compared, so "C" (0x43) sorts before "a" (0x61).
  EXPECT_EQ((std::vector<kv>{{"C", "3"}, {"A", "1"}, {"B", "2"}}),
            parse(inc(pattern)));
  EXPECT_EQ(0, rv_);
  std::vector<std::string> opened = take_opened();
  // For a pattern the directory that holds it is listed first, then the matches; skip.txt does not
  // show up.
  EXPECT_EQ((std::vector<std::string>{dir_.path(), dir_.sub("C.conf"),
                                      dir_.sub("a.conf"), dir_.sub("b.conf")}),
            opened);
}

TEST_F(IncludeTest, NothingToIncludeAddsNothing) {
  mkdir(dir_.sub("emptydir").c_str(), 0700);
  struct row {
    const char *name;
    std::string path;
  };
  const row rows[] = {
      {"empty file", dir_.put("empty", "")},
      {"empty directory", dir_.sub("emptydir")},
      {"glob without matches", dir_.sub("*.none")},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Finding nothing is still success, unlike a missing plain path, and the flag is set because
    // the directive was there.
    EXPECT_EQ((std::vector<kv>{{"A", "1"}}), parse("A 1\n" + inc(r.path)));
    EXPECT_EQ(0, rv_);
    EXPECT_EQ(1, has_include_);
  }
}

TEST_F(IncludeTest, MissingPathFails) {
  std::string missing = dir_.sub("missing.conf");
  // All or nothing: "A 1" was fine and came first, yet it is lost with the failing include.
  EXPECT_EQ(std::vector<kv>{}, parse("A 1\n" + inc(missing) + "B 2\n"));
  EXPECT_EQ(-1, rv_);
  EXPECT_TRUE(logs_.has(LOG_WARN,
                        "Error reading included configuration file or "
                        "directory: \"" +
                            missing + "\"."));
}

TEST_F(IncludeTest, BadSyntaxInIncludedFileFails) {
  std::string f = dir_.put("bad.conf", "K \"x\" junk\n");
  EXPECT_EQ(std::vector<kv>{}, parse("A 1\n" + inc(f)));
  EXPECT_EQ(-1, rv_);
  EXPECT_TRUE(logs_.has(LOG_WARN, "Excess data after quoted string"));
}

TEST_F(IncludeTest, NestedIncludesCarryLevelAndExtendedMode) {
  // Parsed at level 2 with the mode of the top call: "+A" turns into an append and "/B x" into a
  // clear without a value. With mode 0 the signs would stay part of the keys.
  std::string inner = dir_.put("inner.conf", "+A 2\n/B x\n");
  std::string outer = dir_.put("outer.conf", "A 1\n" + inc(inner));
  EXPECT_EQ((std::vector<kv>{{"A", "1"},
                             {"A", "2", CONFIG_LINE_APPEND},
                             {"B", "", CONFIG_LINE_CLEAR}}),
            parse(inc(outer), 1));
  EXPECT_EQ(0, rv_);
  EXPECT_TRUE(logs_.has(LOG_NOTICE, "Processing configuration path \"" + inner +
                                        "\" at recursion level 2."));
}

TEST_F(IncludeTest, SelfInclusionStopsAtTheDepthLimit) {
  // The path is needed before the file is written, as the file names itself.
  std::string self = dir_.sub("self.conf");
  dir_.put("self.conf", "A 1\n" + inc(self));
  EXPECT_EQ(std::vector<kv>{}, parse(inc(self)));
  EXPECT_EQ(-1, rv_);
  // The include in the top text is level 1, so 31 levels are announced; the next one is refused
  // before its own message, which the last check confirms.
  EXPECT_TRUE(logs_.has(LOG_WARN,
                        "Error while parsing configuration: more than 31 "
                        "nested %includes."))
      << logs_.dump();
  EXPECT_TRUE(logs_.has(LOG_NOTICE, "at recursion level 31."));
  EXPECT_FALSE(logs_.has(LOG_NOTICE, "at recursion level 32."));
}

}  // namespace
