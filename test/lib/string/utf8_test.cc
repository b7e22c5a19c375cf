/*
 * Checks string_is_utf8 and string_is_utf8_no_bom on byte strings given with an explicit length.
 * Tables hold valid and invalid sequences; separate tests cover a text cut short and a null
 * buffer.
 */
#include <string>

#include <gtest/gtest.h>

#include "lib/string/util_string.h"

namespace {

struct utf8_row {
  const char *name;
  // A std::string carries its own length, so a row can hold a NUL. That row has to state its size,
  // as construction from a plain literal stops at the first NUL.
  std::string bytes;
  int valid;
};

// Boundaries of RFC 3629: the smallest and largest code point of each
// length, overlong forms, surrogates and values above U+10FFFF.
TEST(Utf8, AcceptsAndRejectsPerRfc3629) {
  // The second byte decides many of these: e0 9f bf would decode to U+07FF, which two bytes can
  // hold, ed a0 80 to the first surrogate U+D800, and f4 90 80 80 to U+110000.
  const utf8_row rows[] = {
      {"empty", "", 1},
      {"ascii", "abc", 1},
      {"embedded nul", std::string("a\0b", 3), 1},
      {"U+0080", "\xc2\x80", 1},
      {"U+07FF", "\xdf\xbf", 1},
      {"U+0800", "\xe0\xa0\x80", 1},
      {"U+D7FF", "\xed\x9f\xbf", 1},
      {"U+E000", "\xee\x80\x80", 1},
      {"U+FFFF", "\xef\xbf\xbf", 1},
      {"U+10000", "\xf0\x90\x80\x80", 1},
      {"U+1F600", "\xf0\x9f\x98\x80", 1},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", 1},
      {"overlong 2-byte nul", "\xc0\x80", 0},
      {"overlong 2-byte", "\xc1\xbf", 0},
      {"overlong 3-byte", "\xe0\x9f\xbf", 0},
      {"overlong 4-byte", "\xf0\x8f\xbf\xbf", 0},
      {"surrogate low end", "\xed\xa0\x80", 0},
      {"surrogate high end", "\xed\xbf\xbf", 0},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"lead F5", "\xf5\x80\x80\x80", 0},
      {"lead F8", "\xf8\x88\x80\x80\x80", 0},
      {"lead FF", "\xff", 0},
      {"lone continuation", "\x80", 0},
      {"truncated 2-byte", "\xc2", 0},
      {"truncated 3-byte", "a\xe2\x82", 0},
      {"bad continuation", "\xc2\x41", 0},
      {"continuation is lead", "\xe2\xc2\x80", 0},
  };
  for (const utf8_row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(string_is_utf8(r.bytes.data(), r.bytes.size()), r.valid);
  }
}

TEST(Utf8, LengthBoundsTheScan) {
  // A valid prefix is judged alone; the bytes past LEN are not read.
  const char text[] = "ab\xe2\x82\xac";
  EXPECT_EQ(string_is_utf8(text, 2), 1);
  // Length 4 leaves two of the last character's three bytes, a truncated sequence.
  EXPECT_EQ(string_is_utf8(text, 4), 0);
  EXPECT_EQ(string_is_utf8(text, 5), 1);
}

TEST(Utf8, NullBuffer) {
  EXPECT_EQ(string_is_utf8(nullptr, 0), 1);
  // Null counts as the empty text, but with a length of 3 it is refused.
  EXPECT_EQ(string_is_utf8(nullptr, 3), 0);
}

TEST(Utf8, NoBomRejectsLeadingMarks) {
  // The literal is split before "abc" because those letters are hex digits and would be read as
  // part of the escape. A mark is refused at the start; after an 'a' the same three bytes pass.
  const utf8_row rows[] = {
      {"byte-order mark", "\xef\xbb\xbf" "abc", 0},
      {"bare byte-order mark", "\xef\xbb\xbf", 0},
      {"U+FFFE first", "\xef\xbf\xbe", 0},
      {"mark later", "a\xef\xbb\xbf", 1},
      {"plain", "abc", 1},
      {"invalid anyway", "\xc0\x80", 0},
  };
  for (const utf8_row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(string_is_utf8_no_bom(r.bytes.data(), r.bytes.size()), r.valid);
  }
}

}  // namespace
