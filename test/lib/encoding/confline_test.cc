// Configuration text: comments, quoting, continuations, prefixes, and the
// list operations of config_line_t.
#include "lib/encoding/confline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/config_lines.h"
#include "support/log_capture.h"

namespace {

constexpr unsigned APPEND = CONFIG_LINE_APPEND;
constexpr unsigned CLEAR = CONFIG_LINE_CLEAR;

// One input text with its expected outcome. want is compared only when want_error is null, so
// failing rows leave it empty.
struct parse_row {
  const char *name;
  const char *text;
  std::vector<kv> want;
  const char *want_error;  // logged after "Error while parsing
                           // configuration: ", or null for success
};

// Runs the rows through config_get_lines with the given extended mode. The log capture is made
// anew per row, so a message from one row cannot satisfy the next.
void check_parse_rows(const std::vector<parse_row> &rows, int extended) {
  for (const parse_row &r : rows) {
    SCOPED_TRACE(r.name);
    log_capture logs;
    config_line_t *lines = nullptr;
    int rv = config_get_lines(r.text, &lines, extended);
    if (r.want_error) {
      EXPECT_EQ(-1, rv);
      // A failed parse hands back no partial list, so there is nothing to free in this branch.
      EXPECT_EQ(nullptr, lines);
      EXPECT_TRUE(logs.has(
          LOG_WARN,
          std::string("Error while parsing configuration: ") + r.want_error))
          << logs.dump();
    } else {
      EXPECT_EQ(0, rv);
      EXPECT_EQ(r.want, take_kv(lines));
    }
  }
}

TEST(ConfigLinesTest, ParsesPlainQuotedAndCommentedLines) {
  // A "#" ends a bare value but is plain text inside quotes. After a closing quote a CR counts as
  // part of the line end when a newline or the end of the text comes next, so "\r\n" passes and
  // "\rb" fails. The escape row reads K "\x41\n\"" once C++ has taken its own backslashes, which
  // gives A, a newline and a quote.
  check_parse_rows(
      {
          {"two lines, trailing blanks dropped",
           "Key Value1  \nKey2 Value2 \n",
           {{"Key", "Value1"}, {"Key2", "Value2"}},
           nullptr},
          {"key only", "KeyOnly\n", {{"KeyOnly", ""}}, nullptr},
          {"key only at the end",
           "K v\nLast",
           {{"K", "v"}, {"Last", ""}},
           nullptr},
          {"comment ends the value",
           "K a #b\nL c",
           {{"K", "a"}, {"L", "c"}},
           nullptr},
          {"comment right after the key",
           "K#c\nL c",
           {{"K", ""}, {"L", "c"}},
           nullptr},
          {"blank and comment lines",
           "\n# one\n  \n\t# two\nK v\n\n# end",
           {{"K", "v"}},
           nullptr},
          {"only comments", "# nothing\n\n  # here\n", {}, nullptr},
          {"empty text", "", {}, nullptr},
          {"tab separates", "K\t\tv w\n", {{"K", "v w"}}, nullptr},
          {"CRLF line ends",
           "K v\r\nL w\r\n",
           {{"K", "v"}, {"L", "w"}},
           nullptr},
          {"quoted value",
           "K \"a b # c\" \nL d",
           {{"K", "a b # c"}, {"L", "d"}},
           nullptr},
          {"quoted value with escapes",
           "K \"\\x41\\n\\\"\"",
           {{"K", "A\n\""}},
           nullptr},
          {"quoted value then comment",
           "K \"a\" # note\nL b",
           {{"K", "a"}, {"L", "b"}},
           nullptr},
          {"quoted value then CRLF",
           "K \"a\"\r\nL b",
           {{"K", "a"}, {"L", "b"}},
           nullptr},
          {"quoted value then CR at the end",
           "K \"a\"\r",
           {{"K", "a"}},
           nullptr},
          {"excess after quote",
           "K \"a\" b\n",
           {},
           "Excess data after quoted string"},
          {"excess after quote and CR",
           "K \"a\"\rb\n",
           {},
           "Excess data after quoted string"},
          {"bad escape",
           "K \"a\\q\"\n",
           {},
           "Invalid escape sequence in quoted string"},
          {"quote not closed on its line",
           "K \"abc\nL \"d\"\n",
           {},
           "Invalid escape sequence in quoted string"},
      },
      0);
}

TEST(ConfigLinesTest, ContinuationLines) {
  // In these literals "\\\n" is one backslash and a newline. In a continuation both vanish and
  // nothing takes their place: "a" and "b" join to "ab", while one blank before the break and two
  // after it leave three. A whole comment line between the pieces goes too, but a backslash inside
  // a trailing comment is comment text and does not pull in the next line.
  check_parse_rows(
      {
          {"joined", "K a\\\nb\nL c", {{"K", "ab"}, {"L", "c"}}, nullptr},
          {"blanks around the join stay",
           "K a \\\n  b\n",
           {{"K", "a   b"}},
           nullptr},
          {"comment line inside is removed",
           "K one\\\n# note\ntwo\n",
           {{"K", "onetwo"}},
           nullptr},
          {"continuation right after the key",
           "K\\\nvalue here\nL x",
           {{"K", "value here"}, {"L", "x"}},
           nullptr},
          {"backslash inside a comment does not continue",
           "K x # note \\\nL y\n",
           {{"K", "x"}, {"L", "y"}},
           nullptr},
          {"backslash not at the end of a line stays",
           "K a\\b\n",
           {{"K", "a\\b"}},
           nullptr},
          {"several continuations",
           "K more than\\\n one contin\\\nuation\n",
           {{"K", "more than one continuation"}},
           nullptr},
          // A key is never empty: a continuation before it is skipped.
          {"continuation before the key",
           "\\\nK value\n",
           {{"K", "value"}},
           nullptr},
          {"continuations between lines",
           "K a\n\\\n\\\n  L b\n",
           {{"K", "a"}, {"L", "b"}},
           nullptr},
      },
      0);
}

// What is saved must read back: every line, its value written bare or
// quoted as config_line_needs_quoting says, parses to itself.
TEST(ConfigLinesTest, WrittenLinesReadBack) {
  // quoted is the answer expected from config_line_needs_quoting, and it also decides how the loop
  // writes the value.
  struct row_t {
    const char *name;
    std::string key, value;
    bool quoted;
  } const rows[] = {
      {"plain", "Key", "a value", false},
      {"empty", "Key", "", false},
      {"inner backslash", "Key", "a\\b", false},
      {"trailing backslash", "Key", "ends in\\", true},
      {"leading blanks", "Key", "  indented", true},
      {"trailing blank", "Key", "spaced ", true},
      {"comment sign", "Key", "a#b", true},
      {"newline", "Key", "two\nlines", true},
      {"leading quote", "Key", "\"q\" rest", true},
      {"non-ASCII byte", "Key", "caf\xc3\xa9", true},
      {"key ending in a backslash", "Key\\", "", true},
      {"same key with a value", "Key\\", "v", false},
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.quoted,
              config_line_needs_quoting(r.key.c_str(), r.value.c_str()));
    char *quoted = r.quoted ? esc_for_log(r.value.c_str()) : nullptr;
    const std::string value = quoted ? std::string(quoted) : r.value;
    vek_free(quoted);
    // An empty bare value leaves just the key. The second line shows where the first one ended:
    // written bare, "ends in\" would turn the newline into a continuation and read as "ends inNext
    // line". A key that ends in a backslash has the same trouble when no value follows, so its
    // empty value is written as a pair of quotes; the value v keeps the backslash away from the
    // newline.
    const std::string text =
        r.key + (value.empty() ? "" : " " + value) + "\nNext line\n";
    config_line_t *lines = nullptr;
    ASSERT_EQ(0, config_get_lines(text.c_str(), &lines, 0));
    EXPECT_EQ((std::vector<kv>{{r.key, r.value}, {"Next", "line"}}),
              take_kv(lines));
  }
}

TEST(ConfigLinesTest, ExtendedPrefixes) {
  // With the mode on, "/" gives a clear line whose value is dropped and "+" gives an append line,
  // both with the sign taken off the key. With it off, the same text gives ordinary keys that
  // begin with the sign.
  const char *text =
      "/ExitPolicy accept *:*\n+ExitPolicy reject *:*\nPlain v\n";
  check_parse_rows({{"extended",
                     text,
                     {{"ExitPolicy", "", CLEAR},
                      {"ExitPolicy", "reject *:*", APPEND},
                      {"Plain", "v"}},
                     nullptr}},
                   1);
  check_parse_rows({{"not extended",
                     text,
                     {{"/ExitPolicy", "accept *:*"},
                      {"+ExitPolicy", "reject *:*"},
                      {"Plain", "v"}},
                     nullptr}},
                   0);
}

TEST(ConfigLinesTest, ParseOneLineReportsPositions) {
  char *k = nullptr, *v = nullptr;
  const char *err = nullptr;
  const char *text = "  # c\nK v # c\n\n  Next x";
  // The returned pointer is the place to go on from: past the comment, the blank line and the
  // indent, at the "N" of Next.
  const char *rest = parse_config_line_from_str_verbose(text, &k, &v, &err);
  ASSERT_NE(nullptr, rest);
  EXPECT_STREQ("K", k);
  EXPECT_STREQ("v", v);
  EXPECT_STREQ("Next x", rest);
  vek_free(k);
  vek_free(v);

  // No line is left, which is not an error: the result points at the final NUL, and the null key
  // marks that nothing was found.
  rest = parse_config_line_from_str_verbose("  \n# only\n", &k, &v, &err);
  ASSERT_NE(nullptr, rest);
  EXPECT_EQ('\0', *rest);
  EXPECT_EQ(nullptr, k);
  EXPECT_EQ(nullptr, v);

  // An error returns null and leaves key and value null, so there is nothing to free.
  EXPECT_EQ(nullptr,
            parse_config_line_from_str_verbose("K \"x\" y", &k, &v, &err));
  EXPECT_STREQ("Excess data after quoted string", err);
  EXPECT_EQ(nullptr, k);
  EXPECT_EQ(nullptr, v);
  // The error text is optional.
  EXPECT_EQ(nullptr,
            parse_config_line_from_str_verbose("K \"x", &k, &v, nullptr));
}

TEST(ConfigLinesTest, AppendPrependFindAndCount) {
  config_line_t *lst = nullptr;
  config_line_append(&lst, "B", "2");
  config_line_append(&lst, "c", "3");
  config_line_prepend(&lst, "A", "1");
  config_line_append(&lst, "b", "4");
  EXPECT_EQ((std::vector<kv>{{"A", "1"}, {"B", "2"}, {"c", "3"}, {"b", "4"}}),
            to_kv(lst));
  // config_line_find heeds case and the _case form does not, so "b" finds 4 in one and, in the
  // other, the earlier "B" with 2. config_count_key ignores case and counts both.
  EXPECT_EQ(nullptr, config_line_find(lst, "C"));
  EXPECT_STREQ("3", config_line_find_case(lst, "C")->value);
  EXPECT_STREQ("4", config_line_find(lst, "b")->value);
  EXPECT_STREQ("2", config_line_find_case(lst, "b")->value);
  EXPECT_EQ(2, config_count_key(lst, "B"));
  EXPECT_EQ(0, config_count_key(lst, "Z"));
  config_free_lines(lst);
  EXPECT_EQ(nullptr, lst);
}

TEST(ConfigLinesTest, EqualityAndCopies) {
  config_line_t *a = make_lines({{"Key", "v"}, {"Other", "w"}});
  config_line_t *b = make_lines({{"KEY", "v"}, {"other", "w"}});
  config_line_t *c = make_lines({{"Key", "V"}, {"Other", "w"}});
  config_line_t *d = make_lines({{"Key", "v"}});
  // Keys compare without case and values with it. Lists of unequal length differ in either order,
  // though d matches the start of a.
  EXPECT_EQ(1, config_lines_eq(a, b));
  EXPECT_EQ(0, config_lines_eq(a, c));
  EXPECT_EQ(0, config_lines_eq(a, d));
  EXPECT_EQ(0, config_lines_eq(d, a));
  EXPECT_EQ(1, config_lines_eq(nullptr, nullptr));

  a->command = CONFIG_LINE_APPEND;
  a->fragile = 1;
  // The copy has its own key strings and does not carry over command and fragile. It still
  // compares equal, so the comparison looks past those two.
  config_line_t *copy = config_lines_dup(a);
  EXPECT_EQ(1, config_lines_eq(a, copy));
  EXPECT_EQ(0u, copy->command);
  EXPECT_EQ(0u, copy->fragile);
  EXPECT_NE(a->key, copy->key);
  config_free_lines(copy);

  // The filter is a key prefix matched without case: "hs" takes HSDir and hsport. A null filter
  // copies all three lines.
  config_line_t *mixed =
      make_lines({{"HSDir", "1"}, {"Other", "2"}, {"hsport", "3"}});
  EXPECT_EQ((std::vector<kv>{{"HSDir", "1"}, {"hsport", "3"}}),
            take_kv(config_lines_dup_and_filter(mixed, "hs")));
  EXPECT_EQ(3u, take_kv(config_lines_dup_and_filter(mixed, nullptr)).size());
  for (config_line_t *l : {a, b, c, d, mixed})
    config_free_lines_(l);
}

TEST(ConfigLinesTest, PartitionCutsBeforeTheNextHeader) {
  config_line_t *lst = make_lines(
      {{"Service", "1"}, {"Port", "80"}, {"service", "2"}, {"Port", "81"}});
  // Cuts the list before the next line that has the header as key, whatever its case. lst keeps
  // the first section and the rest is a list of its own, freed separately. With no further header,
  // as in the second call, the list stays whole and the result is null.
  config_line_t *rest = config_lines_partition(lst, "Service");
  EXPECT_EQ((std::vector<kv>{{"Service", "1"}, {"Port", "80"}}), to_kv(lst));
  config_line_t *last = config_lines_partition(rest, "Service");
  EXPECT_EQ(nullptr, last);
  EXPECT_EQ((std::vector<kv>{{"service", "2"}, {"Port", "81"}}), to_kv(rest));
  config_free_lines(lst);

  log_capture logs;
  // The list must exist and start with the header; a breach logs the failed condition and returns
  // null. The list in rest does contain Port, but its first key is service, so that call is
  // refused and rest stays for the caller to free.
  EXPECT_EQ(nullptr, config_lines_partition(nullptr, "Service"));
  EXPECT_TRUE(logs.has("!(inp == NULL)")) << logs.dump();
  EXPECT_EQ(nullptr, config_lines_partition(rest, "Port"));
  EXPECT_TRUE(logs.has("!(strcasecmp(inp->key, header))")) << logs.dump();
  config_free_lines(rest);
}

}  // namespace
