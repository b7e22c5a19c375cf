// Decoding of HashedControlPassword values.
#include "feature/control/control_hashed_passwords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Feeds config lines to decode_hashed_passwords and checks either the decoded records or the null
// result. An accepted value becomes one 29-byte record, and the list keeps the order of the lines.
// The caller owns the records as well as the list, so free_records releases the records first,
// while the list can still name them. The config lines are freed separately.
void free_records(smartlist_t *records) {
  for (int i = 0; i < smartlist_len(records); ++i)
    vek_free_(smartlist_get(records, i));
  smartlist_free(records);
}

TEST(HashedPasswords, HexAndBase64Decode) {
  // 8 salt bytes, the count byte 0x60, 20 digest bytes 0x11.
  const std::string hex =
      "16:0102030405060708"
      "60" +
      std::string(40, '1');
  // The same 29 bytes: 0x00 * 29 in base64 is 39 'A' and one pad.
  const std::string b64 = std::string(39, 'A') + "=";
  config_line_t *lines = nullptr;
  config_line_append(&lines, "HashedControlPassword", hex.c_str());
  config_line_append(&lines, "HashedControlPassword", b64.c_str());
  smartlist_t *records = decode_hashed_passwords(lines);
  ASSERT_NE(nullptr, records);
  ASSERT_EQ(2, smartlist_len(records));
  const auto *first = static_cast<const uint8_t *>(smartlist_get(records, 0));
  // Offsets 0, 8 and 28 are the first salt byte, the count byte and the last digest byte, so a
  // shifted or shortened field would show.
  EXPECT_EQ(0x01, first[0]);
  EXPECT_EQ(0x60, first[8]);
  EXPECT_EQ(0x11, first[28]);
  const uint8_t zeros[HASHED_PASSWORD_LEN] = {};
  EXPECT_EQ(0, memcmp(zeros, smartlist_get(records, 1), sizeof(zeros)));
  free_records(records);
  config_free_lines(lines);
}

TEST(HashedPasswords, AnyMalformedValueRejectsAll) {
  struct row_t {
    const char *name;
    std::string value;
  };
  // A 29-byte record takes 58 hex digits or 40 base64 characters with one pad; these rows miss
  // that length by a little or cannot be decoded.
  const row_t rows[] = {
      {"hex one digit short", "16:" + std::string(57, '0')},
      {"hex one digit long", "16:" + std::string(59, '0')},
      {"hex with a non-digit", "16:" + std::string(57, '0') + "g"},
      {"base64 of 28 bytes", std::string(38, 'A') + "=="},
      {"base64 of 30 bytes", std::string(40, 'A')},
      {"not base64", "!!!!"},
      {"empty", ""},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    config_line_t *lines = nullptr;
    // The good value shows that one bad line also costs its valid neighbour.
    config_line_append(&lines, "HashedControlPassword",
                       ("16:" + std::string(58, '0')).c_str());
    config_line_append(&lines, "HashedControlPassword", row.value.c_str());
    EXPECT_EQ(nullptr, decode_hashed_passwords(lines));
    config_free_lines(lines);
  }
}

}  // namespace
