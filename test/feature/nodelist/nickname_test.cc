/*
 * Checks the text forms that name a relay: a nickname of 1 to 19 ASCII letters and digits, and a
 * 40-digit hex identity with an optional $ before it and an optional = or ~ plus nickname after
 * it. Tables of strings go to the two validators first; then such strings are decoded into 20 raw
 * bytes, a qualifier and a name. The last test decodes an identity and matches strings against
 * those bytes and a nickname.
 */
#include <gtest/gtest.h>

#include <string>

#include "feature/nodelist/nickname.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF0123456789abcdef01234567";

TEST(Nickname, LegalNicknames) {
  struct row_t {
    const char *text;
    bool legal;
  };
  const row_t rows[] = {
      {"", false},
      {"a", true},
      {"relay1", true},
      {"abcdefghijklmnopqrs", true},    // 19
      {"abcdefghijklmnopqrst", false},  // 20
      {"foo-bar", false},
      {"foo_bar", false},
      {"caf\xc3\xa9", false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.legal, is_legal_nickname(row.text));
  }
}

TEST(Nickname, LegalHexDigests) {
  const std::string hex = kHex;
  struct row_t {
    const char *name;
    std::string text;
    bool legal;
  };
  // Dropping the first digit leaves 39, and adding g brings the count back to 40, so the last row
  // fails on the character and not on the length.
  const row_t rows[] = {
      {"bare", hex, true},
      {"with dollar", "$" + hex, true},
      {"named", "$" + hex + "=Relay", true},
      {"named unverified", hex + "~Relay", true},
      {"39 digits", hex.substr(1), false},
      {"41 digits", hex + "0", false},
      {"separator without name", hex + "~", false},
      {"bad name", hex + "=bad-name", false},
      {"not hex", "$" + hex.substr(1) + "g", false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.legal, is_legal_hexdigest(row.text.c_str()));
  }
}

}  // namespace

TEST(Nickname, HexDigestDecoding) {
  const std::string hex = "0123456789ABCDEF0123456789abcdef01234567";
  char digest[20];
  EXPECT_EQ(0, hexdigest_to_digest(("$" + hex).c_str(), digest));
  EXPECT_EQ('\x01', digest[0]);
  // What follows the 40 digits is ignored.
  EXPECT_EQ(0, hexdigest_to_digest((hex + "~relay").c_str(), digest));
  EXPECT_EQ(-1, hexdigest_to_digest(hex.substr(1).c_str(), digest));
  // The x takes the place of the dropped digit: 40 characters follow the dollar, but one is not
  // hex.
  EXPECT_EQ(-1, hexdigest_to_digest(("$x" + hex.substr(1)).c_str(), digest));

  // Room for the longest nickname, 19 characters, and its terminating NUL.
  char qualifier = 0, nickname[20];
  const std::string longest = "$" + hex + "~" + std::string(19, 'n');
  EXPECT_EQ(0, hex_digest_nickname_decode(longest.c_str(), digest, &qualifier,
                                          nickname));
  EXPECT_EQ('~', qualifier);
  EXPECT_EQ(std::string(19, 'n'), nickname);
  // A twentieth n would overflow the buffer, so the name is refused, not cut short.
  EXPECT_EQ(-1, hex_digest_nickname_decode((longest + "n").c_str(), digest,
                                           &qualifier, nickname));
}

TEST(Nickname, HexDigestMatches) {
  const std::string hex = "0123456789ABCDEF0123456789ABCDEF01234567";
  char id[20];
  ASSERT_EQ(0, hexdigest_to_digest(hex.c_str(), id));
  EXPECT_TRUE(hex_digest_nickname_matches(("$" + hex).c_str(), id, "Relay"));
  EXPECT_TRUE(hex_digest_nickname_matches(("$" + hex + "~relay").c_str(), id,
                                          "Relay"));
  EXPECT_FALSE(hex_digest_nickname_matches(("$" + hex + "~other").c_str(),
                                           id, "Relay"));
  EXPECT_FALSE(hex_digest_nickname_matches(("$" + hex + "~relay").c_str(),
                                           id, nullptr));
  // With = even an equal name does not match, while ~ above matches without regard to case.
  EXPECT_FALSE(hex_digest_nickname_matches(("$" + hex + "=Relay").c_str(),
                                           id, "Relay"));
  // Flips one bit of the first byte, 0x01 to 0x00, so a single differing bit must break the match.
  id[0] ^= 1;
  EXPECT_FALSE(hex_digest_nickname_matches(("$" + hex).c_str(), id, "Relay"));
}
