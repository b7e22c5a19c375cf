/*
 * Checks the base16, base32 and base64 encoders and decoders against tables of inputs, buffer
 * sizes and expected results. Small helpers size a buffer, run an encoder and return the text,
 * while a template runs whichever decoder it is handed and turns a negative return into the text
 * "<-1>", so that success and failure share one column. Table tests loop over named rows, with a
 * scoped trace that puts the row name into a failure message. The death tests at the end cover
 * destinations so short that the call ends the process.
 */
#include "lib/encoding/binascii.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

// The string form writes through base16_encode, so the table checks both.
std::string b16(const std::string &in) {
  return base16_string(in.data(), in.size());
}

std::string b32(const std::string &in) {
  // The buffer is read back as a C string, so this size has to include the terminating NUL.
  std::vector<char> out(base32_encoded_size(in.size()));
  base32_encode(out.data(), out.size(), in.data(), in.size());
  return out.data();
}

std::string b64(const std::string &in, int flags = 0) {
  // base64_encode_size leaves out the NUL, hence the extra byte: "foo" gives 4, a buffer of 5 and
  // a return value of 4.
  std::vector<char> out(base64_encode_size(in.size(), flags) + 1);
  const int n = base64_encode(out.data(), out.size(), in.data(), in.size(),
                              flags);
  EXPECT_EQ(int(out.size()) - 1, n);
  return out.data();
}

// Decodes with DECODE into a buffer of CAP bytes; "<-1>" on failure.
template <typename Fn>
std::string decode(Fn decode, const std::string &in, size_t cap) {
  // The spare byte keeps the pointer non-null when CAP is 0; the decoder is still told CAP.
  std::vector<char> out(cap + 1);
  const int n = decode(out.data(), cap, in.data(), in.size());
  return n < 0 ? "<-1>" : std::string(out.data(), size_t(n));
}

// RFC 4648 section 10, with base32 in lower case and without padding.
TEST(Binascii, Rfc4648Vectors) {
  struct Row {
    const char *name, *in, *hex, *base32, *base64;
  } rows[] = {
      {"empty", "", "", "", ""},
      {"f", "f", "66", "my", "Zg=="},
      {"fo", "fo", "666F", "mzxq", "Zm8="},
      {"foo", "foo", "666F6F", "mzxw6", "Zm9v"},
      {"foob", "foob", "666F6F62", "mzxw6yq", "Zm9vYg=="},
      {"fooba", "fooba", "666F6F6261", "mzxw6ytb", "Zm9vYmE="},
      {"foobar", "foobar", "666F6F626172", "mzxw6ytboi", "Zm9vYmFy"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.hex, b16(row.in));
    EXPECT_EQ(row.base32, b32(row.in));
    EXPECT_EQ(row.base64, b64(row.in));
    // The decoders get exactly the room the result needs. Base32 "mzxw6yq" is 7 * 5 = 35 bits, so
    // 4 whole bytes, and the 3 spare bits must not ask for a fifth.
    EXPECT_EQ(row.in, decode(base16_decode, row.hex, strlen(row.in)));
    EXPECT_EQ(row.in, decode(base32_decode, row.base32, strlen(row.in)));
    EXPECT_EQ(row.in, decode(base64_decode, row.base64, strlen(row.in)));
  }
}

TEST(Binascii, Base16Decoding) {
  struct Row {
    const char *name, *in;
    size_t cap;
    const char *want;
  } rows[] = {
      {"lower case", "0a", 1, "\n"},
      {"upper case", "0A", 1, "\n"},
      {"odd length", "0a0", 2, "<-1>"},
      {"short destination", "0a0b", 1, "<-1>"},
      {"bad digit", "0g", 1, "<-1>"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.want, decode(base16_decode, row.in, row.cap));
  }
}

TEST(Binascii, HexStrShowsAtMost32Bytes) {
  const std::string forty(40, '\xab');
  std::string want;
  for (int i = 0; i < 32; ++i)
    want += "AB";
  EXPECT_EQ(want, hex_str(forty.data(), forty.size()));
  EXPECT_STREQ("00FF", hex_str("\x00\xff", 2));
}

TEST(Binascii, Base32Decoding) {
  log_capture logs;
  EXPECT_EQ("hello", decode(base32_decode, "NBSWY3DP", 5));
  EXPECT_EQ("hello", decode(base32_decode, "nbswy3dp", 5));
  // Three characters carry 15 bits: one whole byte, with 7 bits dropped. A lone "n" has 5 bits and
  // gives no byte at all, so a capacity of 0 is enough.
  EXPECT_EQ(1u, decode(base32_decode, "nbs", 1).size());
  EXPECT_EQ("", decode(base32_decode, "n", 0));
  EXPECT_EQ(0u, logs.size());
  EXPECT_EQ("<-1>", decode(base32_decode, "nbswy3d1", 5));
  EXPECT_TRUE(logs.has("illegal character in base32 encoded string"));
}

TEST(Binascii, Base64LineBreaks) {
  const std::string b48(48, 'x'), b49(49, 'x');
  // 48 bytes make 64 characters, a full line plus its newline. One byte more adds a group of 4 on
  // a second line with its own newline: 68 + 2 = 70.
  EXPECT_EQ(65u, base64_encode_size(48, BASE64_ENCODE_MULTILINE));
  const std::string one_line = b64(b48, BASE64_ENCODE_MULTILINE);
  EXPECT_EQ(b64(b48) + "\n", one_line);
  EXPECT_EQ(70u, base64_encode_size(49, BASE64_ENCODE_MULTILINE));
  const std::string two_lines = b64(b49, BASE64_ENCODE_MULTILINE);
  EXPECT_EQ('\n', two_lines[64]);
  EXPECT_EQ('\n', two_lines[69]);
  EXPECT_EQ(b64(b49), two_lines.substr(0, 64) + two_lines.substr(65, 4));
}

TEST(Binascii, Base64EncodeRefusals) {
  char buf[8];
  EXPECT_EQ(-1, base64_encode(buf, 4, "abc", 3, 0)) << "no room for the NUL";
  EXPECT_EQ(4, base64_encode(buf, 5, "abc", 3, 0));
  EXPECT_EQ(-1, base64_encode(buf, sizeof(buf), nullptr, 3, 0));
  EXPECT_EQ(-1, base64_encode(nullptr, 8, "abc", 3, 0));
}

TEST(Binascii, Base64NoPadMatchesDigestTextLength) {
  const std::string digest(20, '\x42'), key(32, '\x42');
  char buf[64];
  // 20 bytes take 28 characters with one "=", so 27 without; 32 bytes take 44, so 43.
  EXPECT_EQ(27, base64_encode_nopad(buf, sizeof(buf), digest.data(), 20));
  EXPECT_EQ(nullptr, strchr(buf, '='));
  EXPECT_EQ(43, base64_encode_nopad(buf, sizeof(buf), key.data(), 32));
  // The decoder accepts text with its padding cut off: 6 groups give 18 bytes and the last 3
  // characters give 2.
  EXPECT_EQ(digest, decode(base64_decode, b64(digest).substr(0, 27), 20));
}

TEST(Binascii, Base64Decoding) {
  // A std::string with a length, since a C string would lose the zero byte.
  const std::string zero(1, '\0');
  struct Row {
    const char *name, *in;
    size_t cap;
    std::string want;
  } rows[] = {
      {"plain", "YWJj", 3, "abc"},
      {"whitespace", " YW\tJj\r\n\v \n", 3, "abc"},
      {"padded byte", "AA==", 1, zero},
      {"unpadded byte", "AA", 1, zero},
      {"text after padding ignored", "YQ==!!", 1, "a"},
      {"single leftover", "YWJjY", 4, "<-1>"},
      {"bad character", "YW!j", 3, "<-1>"},
      {"form feed", "YW\fJj", 3, "<-1>"},
      {"full group too big", "YWJj", 2, "<-1>"},
      {"partial group too big", "YWJjYQ", 3, "<-1>"},
      {"empty", "", 0, ""},
      // Whole groups are read four characters at a time until one holds
      // anything else: each such place, after whole groups.
      {"whitespace in a later group", "YWJjYWJj YWJj", 9, "abcabcabc"},
      {"newline between groups", "YWJj\nYWJj", 6, "abcabc"},
      {"padding after whole groups", "YWJjYQ==", 4, "abca"},
      {"bad character in a later group", "YWJjYW*j", 6, "<-1>"},
      {"high-bit byte in a later group", "YWJjYW\xc3j", 6, "<-1>"},
      {"second group without room", "YWJjYWJj", 5, "<-1>"},
      {"room for exactly the groups", "YWJjYWJj", 6, "abcabc"},
      {"whole groups then a partial one", "YWJjYWJjYQ", 7, "abcabca"},
      {"digest text", "AQEBAQEBAQEBAQEBAQEBAQEBAQE", 20,
       std::string(20, '\x01')},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.want, decode(base64_decode, row.in, row.cap));
  }
}

// No room at all may come as a null destination.
TEST(Binascii, Base64DecodeIntoNoRoom) {
  EXPECT_EQ(0, base64_decode(nullptr, 0, "", 0));
  EXPECT_EQ(0, base64_decode(nullptr, 0, " \n", 2));
  // "AA" decodes to one byte, so it fails here, while blanks produce nothing and fit.
  EXPECT_EQ(-1, base64_decode(nullptr, 0, "AA", 2));
}

TEST(Binascii, Base64DecodeMaxsize) {
  EXPECT_EQ(0u, base64_decode_maxsize(0));
  EXPECT_EQ(3u, base64_decode_maxsize(4));
  // An upper bound and not the exact length: 27 characters decode to 20 bytes.
  EXPECT_EQ(21u, base64_decode_maxsize(27));
}

using BinasciiDeathTest = ::testing::Test;

TEST_F(BinasciiDeathTest, EncodersRejectShortDestinations) {
  char buf[8];
  // Two bytes need 2 * 2 + 1 = 5 in base16. The expected text is a regular expression, so its *
  // and + are escaped.
  EXPECT_DEATH(base16_encode(buf, 4, "ab", 2), "destlen >= srclen \\* 2 \\+ 1");
  EXPECT_DEATH(base32_encode(buf, 2, "ab", 2), "base32_encoded_size");
  EXPECT_DEATH(base32_decode(buf, 1, "abcdefgh", 8), "destlen");
}

}  // namespace
