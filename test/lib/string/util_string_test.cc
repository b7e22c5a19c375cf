/*
 * Checks the string helpers on fixed inputs: searching and testing memory, changing strings in
 * place, judging their contents, comparing prefixes and suffixes, and scanning text for blanks,
 * comments and line starts. The scanners return a pointer into the text they are given, so their
 * checks compare addresses or the rest of the string. The death tests cover arguments that end the
 * process through an assertion.
 */
#include "lib/string/util_string.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(UtilString, MemmemFindsFirstOccurrence) {
  const char hay[] = "abcabc\0abd";
  // sizeof counts the closing NUL, so hlen is 10; the NUL at index 6 is part of the data.
  const size_t hlen = sizeof(hay) - 1;
  EXPECT_EQ(vek_memmem(hay, hlen, "bc", 2), hay + 1);
  // A match at 6 shows that the lengths, and not a NUL, bound the search.
  EXPECT_EQ(vek_memmem(hay, hlen, "\0ab", 3), hay + 6);
  EXPECT_EQ(vek_memmem(hay, hlen, "abd", 3), hay + 7);
  EXPECT_EQ(vek_memmem(hay, hlen, "abe", 3), nullptr);
  EXPECT_EQ(vek_memmem(hay, 2, "abc", 3), nullptr);
  // vek_memstr gets no needle length; the needle ends at its NUL.
  EXPECT_EQ(vek_memstr(hay, hlen, "cab"), hay + 2);
  EXPECT_EQ(vek_memstr(hay, 3, "abc"), hay);
}

TEST(UtilStringDeathTest, MemmemEmptyNeedleIsRawAssertion) {
  EXPECT_DEATH(vek_memmem("abc", 3, "", 0), "nlen");
}

// One non-zero byte at every position of every length up to two blocks of
// 32, so that both the word loop and the tail are covered.
TEST(UtilString, FastMemIsZeroSeesEveryByte) {
  char buf[80] = {0};
  // Runs to 80 inclusive, which is two blocks of 32 and a tail of 16.
  for (size_t len = 0; len <= sizeof(buf); ++len) {
    EXPECT_EQ(fast_mem_is_zero(buf, len), 1) << len;
    for (size_t i = 0; i < len; ++i) {
      buf[i] = 1;
      EXPECT_EQ(fast_mem_is_zero(buf, len), 0) << len << " at " << i;
      // Restores the zero buffer that the next position and the next length start from.
      buf[i] = 0;
    }
  }
}

TEST(UtilString, DigestIsZero) {
  char d[32] = {0};
  EXPECT_EQ(vek_digest_is_zero(d), 1);
  EXPECT_EQ(vek_digest256_is_zero(d), 1);
  d[25] = 1;
  EXPECT_EQ(vek_digest_is_zero(d), 1);  // only 20 bytes are examined
  EXPECT_EQ(vek_digest256_is_zero(d), 0);
  // Index 19 is the last of those 20 bytes.
  d[19] = 1;
  EXPECT_EQ(vek_digest_is_zero(d), 0);
}

TEST(UtilString, InPlaceChanges) {
  // The bytes c3 89 are one UTF-8 letter that has a lower case form. They must come through
  // unchanged, since the case helpers touch ASCII letters alone.
  char s[] = "Hello, World \xc3\x89!";
  vek_strlower(s);
  EXPECT_STREQ(s, "hello, world \xc3\x89!");
  vek_strupper(s);
  EXPECT_STREQ(s, "HELLO, WORLD \xc3\x89!");
  // The second argument is a set: commas, blanks and exclamation marks go wherever they stand, and
  // the rest closes up.
  vek_strstrip(s, ", !");
  EXPECT_STREQ(s, "HELLOWORLD\xc3\x89");
  vek_strreplacechar(s, 'L', '_');
  EXPECT_STREQ(s, "HE__OWOR_D\xc3\x89");
  char empty[] = "";
  vek_strstrip(empty, "x");
  EXPECT_STREQ(empty, "");
}

TEST(UtilString, Predicates) {
  EXPECT_EQ(vek_strisprint("a b~"), 1);
  EXPECT_EQ(vek_strisprint("a\tb"), 0);
  EXPECT_EQ(vek_strisprint("\x7f"), 0);
  EXPECT_EQ(vek_strisnonupper("abc 1!"), 1);
  EXPECT_EQ(vek_strisnonupper("abC"), 0);
  EXPECT_EQ(vek_strisspace(""), 1);
  EXPECT_EQ(vek_strisspace(" \t\r\n\v\f"), 1);
  EXPECT_EQ(vek_strisspace(" x "), 0);

  // A digit may follow the first character but not be it, and letters outside ASCII do not count.
  const struct {
    const char *s;
    int want;
  } idents[] = {{"abc", 1}, {"_a1", 1}, {"A_9", 1}, {"", 0},
                {"1a", 0},  {"a-b", 0}, {"a b", 0}, {"\xc3\x89", 0}};
  for (const auto &r : idents) {
    SCOPED_TRACE(r.s);
    EXPECT_EQ(string_is_C_identifier(r.s), r.want);
  }
}

TEST(UtilString, Comparisons) {
  // Null equals null and sorts before the empty string, the smallest string there is.
  EXPECT_EQ(strcmp_opt(nullptr, nullptr), 0);
  EXPECT_LT(strcmp_opt(nullptr, ""), 0);
  EXPECT_GT(strcmp_opt("", nullptr), 0);
  EXPECT_LT(strcmp_opt("a", "b"), 0);

  EXPECT_EQ(strcmpstart("abcdef", "abc"), 0);
  EXPECT_NE(strcmpstart("ab", "abc"), 0);
  EXPECT_EQ(strcmpstart("abc", ""), 0);
  EXPECT_EQ(strcasecmpstart("ABCdef", "abc"), 0);
  EXPECT_NE(strcasecmpstart("ABD", "abc"), 0);

  EXPECT_EQ(fast_memcmpstart("abcdef", 6, "abc"), 0);
  // Two bytes cannot hold the prefix, which gives -1 although they match as far as they go.
  EXPECT_EQ(fast_memcmpstart("ab", 2, "abc"), -1);
  EXPECT_GT(fast_memcmpstart("abd", 3, "abc"), 0);

  EXPECT_EQ(strcmpend("abc", "bc"), 0);
  EXPECT_NE(strcmpend("abc", "bd"), 0);
  // A string shorter than the suffix is compared whole.
  EXPECT_EQ(strcmpend("c", "bc") > 0, strcmp("c", "bc") > 0);
  EXPECT_NE(strcmpend("c", "bc"), 0);
  EXPECT_EQ(strcasecmpend("file.TXT", ".txt"), 0);
  EXPECT_NE(strcasecmpend("t", ".txt"), 0);
}

TEST(UtilString, EatWhitespaceSkipsComments) {
  // The comment begins at index 2, so the bound of 5 used below falls inside it.
  const char *text = "  # a comment\n  word";
  EXPECT_STREQ(eat_whitespace(text), "word");
  EXPECT_STREQ(eat_whitespace("\r\n\t x"), "x");
  EXPECT_STREQ(eat_whitespace("# only a comment"), "");
  // Bounded form: stops at the end, also inside a comment.
  EXPECT_EQ(eat_whitespace_eos(text, text + 5), text + 5);
  EXPECT_STREQ(eat_whitespace_eos(text, text + strlen(text)), "word");

  // This form stops at a newline and at a '#', while a carriage return still counts as blank.
  EXPECT_STREQ(eat_whitespace_no_nl(" \t\rx"), "x");
  EXPECT_STREQ(eat_whitespace_no_nl(" \nx"), "\nx");
  EXPECT_STREQ(eat_whitespace_no_nl(" #x"), "#x");
  const char *blanks = "   x";
  EXPECT_EQ(eat_whitespace_eos_no_nl(blanks, blanks + 2), blanks + 2);
}

TEST(UtilString, FindWhitespace) {
  EXPECT_STREQ(find_whitespace("word rest"), " rest");
  EXPECT_STREQ(find_whitespace("word#c"), "#c");
  EXPECT_STREQ(find_whitespace("word\nx"), "\nx");
  EXPECT_STREQ(find_whitespace("word"), "");
  const char *w = "abcdef";
  // With no blank before the bound the result is the bound itself, just as the unbounded form
  // gives the closing NUL.
  EXPECT_EQ(find_whitespace_eos(w, w + 3), w + 3);

  char buf[] = "key value";
  char *space = find_whitespace(buf);  // the mutable form
  *space = '\0';
  EXPECT_STREQ(buf, "key");
}

TEST(UtilString, FindStrAtStartOfLine) {
  const char *doc = "alpha 1\nbeta 2\nbeta2 3\n";
  EXPECT_EQ(find_str_at_start_of_line(doc, "alpha"), doc);
  // The result points into doc, so it runs to the end of the document and not of the line. "beta
  // 2" is passed over because the whole search text has to match.
  EXPECT_STREQ(find_str_at_start_of_line(doc, "beta2"), "beta2 3\n");
  EXPECT_STREQ(find_str_at_start_of_line(doc, "beta "), "beta 2\nbeta2 3\n");
  // "1" occurs in the first line, but not at its start.
  EXPECT_EQ(find_str_at_start_of_line(doc, "1"), nullptr);
  EXPECT_EQ(find_str_at_start_of_line(doc, "gamma"), nullptr);
}

TEST(UtilStringDeathTest, NullScannerInputIsRawAssertion) {
  EXPECT_DEATH(eat_whitespace(static_cast<const char *>(nullptr)),
               "Raw assertion failed");
  const char *s = "abc";
  // The start lies two bytes past the end pointer, which breaks the condition named in the
  // expected message.
  EXPECT_DEATH(eat_whitespace_eos(s + 2, s), "s <= eos");
}

}  // namespace
