#include <gtest/gtest.h>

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
