// Key-value lines both ways, and the quoting conventions under them.
#include "lib/encoding/kvline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/encoding/cstring.h"
#include "lib/encoding/keyval.h"
#include "lib/encoding/qstring.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/config_lines.h"
#include "support/log_capture.h"
#include "support/owned_strings.h"

namespace {

constexpr unsigned QUOTED = KVLINE_QUOTED;
constexpr unsigned OMIT_KEYS = KVLINE_OMIT_KEYS;
constexpr unsigned OMIT_VALS = KVLINE_OMIT_VALS;
constexpr unsigned QSTRING = KVLINE_QSTRING;
constexpr unsigned RAW = KVLINE_RAW;

TEST(KvlineTest, Encode) {
  struct row {
    const char *name;
    std::vector<kv> lines;
    unsigned flags;
    const char *want;
  };
  // Without QUOTED or RAW, a value that needs quotes makes the whole call return null, which shows
  // here as "<null>"; RAW writes it as it stands. A bare value with "=" needs quotes because it
  // would otherwise read back as key and value. Quotes do not help a key, so "=" or a blank there
  // fails even with QUOTED.
  const row rows[] = {
      {"blank in value needs quoting", {{"a", "1"}, {"b", "x y"}}, 0, "<null>"},
      {"quoted", {{"a", "1"}, {"b", "x y"}}, QUOTED, "a=1 b=\"x y\""},
      {"raw", {{"a", "1"}, {"b", "x y"}}, RAW, "a=1 b=x y"},
      {"empty value omitted", {{"a", ""}}, OMIT_VALS, "a"},
      {"empty value kept", {{"a", ""}}, 0, "a="},
      {"bare value", {{"", "abc"}, {"k", "v"}}, OMIT_KEYS, "abc k=v"},
      {"bare value without the flag", {{"", "abc"}}, 0, "<null>"},
      {"bare value with = needs quoting", {{"", "a=b"}}, OMIT_KEYS, "<null>"},
      {"bare value with = quoted",
       {{"", "a=b"}},
       OMIT_KEYS | QUOTED,
       "\"a=b\""},
      {"empty bare value quoted", {{"", ""}}, OMIT_KEYS | QUOTED, "\"\""},
      {"escapes", {{"a", "q\"\n\x01"}}, QUOTED, "a=\"q\\\"\\n\\001\""},
      {"apostrophe needs quoting", {{"a", "it's"}}, QUOTED, "a=\"it\\'s\""},
      {"= in key", {{"k=y", "v"}}, QUOTED, "<null>"},
      {"blank in key", {{"k y", "v"}}, QUOTED, "<null>"},
      {"empty list", {}, 0, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    config_line_t *lines = make_lines(r.lines);
    EXPECT_EQ(r.want, take(kvline_encode(lines, r.flags)));
    config_free_lines(lines);
  }
}

TEST(KvlineTest, Parse) {
  // Stands for a null result. No successful row expects this list, so comparing with it tells the
  // two cases apart.
  const std::vector<kv> fail = {{"<null>", ""}};
  struct row {
    const char *name;
    const char *line;
    unsigned flags;
    std::vector<kv> want;  // fail: NULL result
  };
  // QSTRING and QUOTED read the same backslash differently: a="x\ny" gives xny under QSTRING and a
  // line break between x and y under QUOTED. An empty line, or one of separators alone, returns
  // null just like an error. An escape that makes a NUL is refused; as a C string the value would
  // end there.
  const row rows[] = {
      {"quoted value", "a=1 b=\"x y\"", QUOTED, {{"a", "1"}, {"b", "x y"}}},
      {"quoted value without the flag", "a=1 b=\"x y\"", 0, fail},
      {"qstring with protected quotes",
       "a=1 b=\"x \\\"y\\\"\"",
       QSTRING,
       {{"a", "1"}, {"b", "x \"y\""}}},
      {"qstring backslash keeps the letter",
       "a=\"x\\ny\"",
       QSTRING,
       {{"a", "xny"}}},
      {"C escapes", "a=\"x\\ny\"", QUOTED, {{"a", "x\ny"}}},
      {"bare word", "word", 0, fail},
      {"bare key", "word k=v", OMIT_VALS, {{"word", ""}, {"k", "v"}}},
      {"bare value", "word k=v", OMIT_KEYS, {{"", "word"}, {"k", "v"}}},
      {"empty line", "", 0, fail},
      {"only spaces", " \t\r\n", 0, fail},
      {"empty key", "=v", 0, fail},
      {"empty value", "a= b=2", 0, {{"a", ""}, {"b", "2"}}},
      {"separators",
       "a=1\tb=2\nc=3\r\vd=4",
       0,
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
      {"quoted bare value", "\"x y\"", OMIT_KEYS | QUOTED, {{"", "x y"}}},
      {"quoted bare value needs OMIT_KEYS", "\"x y\"", QUOTED, fail},
      {"qstring is taken as it comes", "\"x y\"", QSTRING, {{"", "x y"}}},
      {"NUL from an escape", "a=\"x\\000y\"", QUOTED, fail},
      {"unterminated quote", "a=\"xy", QUOTED, fail},
      {"unterminated qstring", "a=\"xy\\\"", QSTRING, fail},
      {"value needing quotes must be quoted", "a=x\x01y", 0, fail},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    config_line_t *lines = kvline_parse(r.line, r.flags);
    if (r.want == fail)
      EXPECT_EQ(nullptr, lines) << ::testing::PrintToString(to_kv(lines));
    else
      EXPECT_EQ(r.want, to_kv(lines));
    config_free_lines(lines);
  }
}

TEST(KvlineTest, EncodedLinesParseBack) {
  // Values that put the quoting to work: a blank, nothing at all, both kinds of quote, a backslash
  // and two control bytes.
  const std::vector<kv> lines = {
      {"a", "1"}, {"b", "x y"}, {"c", ""}, {"d", "q\"\\'\t\x7f"}};
  config_line_t *in = make_lines(lines);
  char *text = kvline_encode(in, QUOTED);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(lines, take_kv(kvline_parse(text, QUOTED)));
  vek_free(text);
  config_free_lines(in);
}

TEST(QuotedStringTest, UnescapeString) {
  struct row {
    const char *name;
    std::string in;
    std::string want;  // "<null>" for failure
    std::string want_rest;
  };
  // Octal takes up to three digits: \1234 is \123, or 83, the letter S, followed by a plain 4, and
  // \12z stops early at byte 10, the newline. The largest value is 377, one full byte; 400 would
  // be 256 and fails. Hex with a single digit fails too.
  const row rows[] = {
      {"hex, octal and newline", "\"a\\x41\\101\\n\"", "aAA\n", ""},
      {"rest after the quote", "\"x\" tail", "x", " tail"},
      {"simple escapes", "\"\\\"\\'\\\\\\t\\r\"", "\"'\\\t\r", ""},
      {"short octal", "\"\\12z\"", "\nz", ""},
      {"octal takes three digits", "\"\\1234\"", "S4", ""},
      {"octal 377", "\"\\377\"", "\xff", ""},
      {"octal 400", "\"\\400\"", "<null>", ""},
      {"octal 777", "\"\\777\"", "<null>", ""},
      {"upper hex", "\"\\X4a\"", "J", ""},
      {"one hex digit", "\"\\x4\"", "<null>", ""},
      {"unknown escape", "\"\\q\"", "<null>", ""},
      {"no closing quote", "\"abc", "<null>", ""},
      {"newline before the quote", "\"ab\ncd\"", "<null>", ""},
      {"no opening quote", "abc\"", "<null>", ""},
      {"backslash at the end", "\"ab\\", "<null>", ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    char *out = nullptr;
    size_t len = 0;
    const char *rest = unescape_string(r.in.c_str(), &out, &len);
    if (r.want == "<null>") {
      EXPECT_EQ(nullptr, rest);
      continue;
    }
    ASSERT_NE(nullptr, rest);
    EXPECT_EQ(r.want, std::string(out, len));
    // The return value points just past the closing quote, so a caller can go on with what follows
    // it.
    EXPECT_EQ(r.want_rest, rest);
    vek_free(out);
  }
  char *out = nullptr;
  size_t len = 0;
  // A NUL is allowed at this level and counts in the length, so the result is 3 bytes long;
  // kvline_parse refuses such a value.
  ASSERT_NE(nullptr, unescape_string("\"a\\0b\"", &out, &len));
  EXPECT_EQ(std::string("a\0b", 3), std::string(out, len));
  vek_free(out);
}

TEST(QuotedStringTest, DecodeQstring) {
  struct row {
    const char *name;
    std::string in;
    std::string want;  // "<null>" for failure
  };
  // A backslash protects the next byte and is dropped, so \n is the letter n. Input comes with a
  // length, so the NUL row builds its strings with explicit sizes; without them both would end at
  // the NUL.
  const row rows[] = {
      {"protected quote", "\"a\\\"b\"", "a\"b"},
      {"backslash n is the letter", "\"a\\nb\"", "anb"},
      {"protected backslash", "\"a\\\\\"", "a\\"},
      {"empty", "\"\"", ""},
      {"NUL inside", std::string("\"a\0b\"", 5), std::string("a\0b", 3)},
      {"no closing quote", "\"abc", "<null>"},
      {"backslash as the last byte", "\"ab\\", "<null>"},
      {"too short", "\"", "<null>"},
      {"no opening quote", "x\"\"", "<null>"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    char *out = nullptr;
    size_t len = 0;
    const char *end = decode_qstring(r.in.data(), r.in.size(), &out, &len);
    if (r.want == "<null>") {
      EXPECT_EQ(nullptr, end);
      continue;
    }
    ASSERT_NE(nullptr, end);
    EXPECT_EQ(r.in.data() + r.in.size(), end);
    EXPECT_EQ(r.want, std::string(out, len));
    vek_free(out);
  }
  // The length bounds the scan even when a quote follows.
  char *out = nullptr;
  size_t len = 0;
  // Four bytes cover the opening quote and abc; the closing quote is the fifth.
  EXPECT_EQ(nullptr, decode_qstring("\"abc\"", 4, &out, &len));
}

TEST(KeyValueTest, StringIsKeyValue) {
  struct row {
    const char *in;
    int want;
    const char *want_log;
  };
  // Length is judged first, then the presence of "=", then its place: "a=" passes with an empty
  // value, while "=ab" has no key and fails.
  const row rows[] = {
      {"a", 0, "'\"a\"' is too short to be a k=v value."},
      {"ab", 0, "'\"ab\"' is not a k=v value."},
      {"=ab", 0, "'\"=ab\"' is not a valid k=v value."},
      {"a=", 1, nullptr},
      {"key=value", 1, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.in);
    // New for each row, so the check for an empty log covers this row alone.
    log_capture logs;
    EXPECT_EQ(r.want, string_is_key_value(LOG_WARN, r.in));
    if (r.want_log)
      EXPECT_TRUE(logs.has(LOG_WARN, r.want_log)) << logs.dump();
    else
      EXPECT_TRUE(logs.all().empty()) << logs.dump();
  }
}

}  // namespace

namespace {

// Contradictory flags are programming errors, reported as such.
TEST(KvlineDeathTest, ContradictoryFlagsAreFatal) {
  // The threadsafe style runs the test program anew for each death test rather than going on in a
  // forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The patterns match the flag bits in the failed condition. OMIT_KEYS with OMIT_VALS, and QUOTED
  // with RAW, exclude each other; kvline_encode refuses QSTRING and kvline_parse refuses RAW.
  EXPECT_DEATH(kvline_encode(nullptr, OMIT_KEYS | OMIT_VALS), "1u<<1.*1u<<2");
  EXPECT_DEATH(kvline_encode(nullptr, QUOTED | RAW), "1u<<0.*1u<<4");
  EXPECT_DEATH(kvline_encode(nullptr, QSTRING), "1u<<3");
  EXPECT_DEATH(kvline_parse("a=b", RAW), "1u<<4");
  // The list may be empty, but the address of its head may not be null.
  EXPECT_DEATH(config_line_append(nullptr, "k", "v"), "lst");
}

}  // namespace
