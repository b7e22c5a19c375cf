/*
 * Checks the vek_ character functions: the class tests and case maps run over the whole byte
 * range, and hex digit values are checked for accepted digits in both letter cases and for
 * rejected characters. The expected classes come from the C library, the expected case maps from
 * arithmetic in the test.
 */
#include "lib/string/compat_ctype.h"

#include <cctype>

#include <gtest/gtest.h>

namespace {

// The tables must agree with the C library's "C" locale on ASCII and put
// bytes 128..255 in no class.
TEST(CompatCtype, ClassesMatchCLocaleOnAsciiOnly) {
  struct row {
    const char *name;
    bool (*ours)(char);
    int (*libc)(int);
  };
  const row rows[] = {
      {"alpha", vek_isalpha, isalpha}, {"alnum", vek_isalnum, isalnum},
      {"digit", vek_isdigit, isdigit}, {"xdigit", vek_isxdigit, isxdigit},
      {"lower", vek_islower, islower}, {"upper", vek_isupper, isupper},
      {"print", vek_isprint, isprint}, {"space", vek_isspace, isspace},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    for (int c = 0; c < 256; ++c) {
      // The && keeps libc from being asked about bytes above 127, where its answer depends on the
      // locale: c = 200 expects false without a call.
      bool expected = c < 128 && r.libc(c) != 0;
      EXPECT_EQ(r.ours(static_cast<char>(c)), expected) << "byte " << c;
    }
  }
}

TEST(CompatCtype, CaseMapsChangeOnlyAsciiLetters) {
  for (int c = 0; c < 256; ++c) {
    char ch = static_cast<char>(c);
    char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : ch;
    char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : ch;
    EXPECT_EQ(vek_tolower(ch), lower) << "byte " << c;
    EXPECT_EQ(vek_toupper(ch), upper) << "byte " << c;
  }
}

TEST(CompatCtype, HexDigitValues) {
  const char *digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(vek_hex_digit_value(digits[i]), i);
    EXPECT_EQ(vek_hex_digit_value(vek_toupper(digits[i])), i);
  }
  // Neighbours of the accepted ranges: '/' and ':' enclose '0' to '9', '@' and the backquote come
  // just before 'A' and 'a', 'G' and 'g' just after 'F' and 'f'.
  for (char c : {'g', 'G', ' ', '/', ':', '@', '`', '\xff'})
    EXPECT_EQ(vek_hex_digit_value(c), -1) << c;
}

}  // namespace
