// The relay's nickname and contact checks.
#include <gtest/gtest.h>

#include <string>

#include "app/config/or_options_st.h"
#include "feature/relay/relay_validate.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

constexpr char kNoContact[] = "Your ContactInfo config option is not set.";

TEST(RelayValidateInfo, NicknameAndContactInformation) {
  struct row_t {
    const char *name;
    bool relay;
    const char *nickname, *contact;
    int result;
    const char *msg;       // substring of the message, or null
    const char *nickname_after;
    bool contact_warning;
  };
  const row_t rows[] = {
      {"client without nickname", false, nullptr, nullptr, 0, nullptr,
       nullptr, false},
      {"relay without nickname is Unnamed", true, nullptr, "me@example.org",
       0, nullptr, "Unnamed", false},
      {"relay keeps its nickname", true, "Relay42", "me@example.org", 0,
       nullptr, "Relay42", false},
      {"relay without contact is warned", true, "Relay42", nullptr, 0,
       nullptr, "Relay42", true},
      {"illegal characters", true, "bad-name", "x", -1,
       "Nickname 'bad-name', nicknames must be between 1 and 19 characters "
       "inclusive, and must contain only the characters [a-zA-Z0-9].",
       nullptr, false},
      {"too long", false, "abcdefghijklmnopqrst", nullptr, -1,
       "nicknames must be between 1 and 19", nullptr, false},
      {"contact not UTF-8", true, "Relay42", "caf\xe9", -1,
       "ContactInfo config option must be UTF-8.", nullptr, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    or_options_t options{};
    options.ORPort_set = row.relay;
    options.Nickname = row.nickname ? vek_strdup(row.nickname) : nullptr;
    options.ContactInfo = row.contact ? vek_strdup(row.contact) : nullptr;
    char *msg = nullptr;
    EXPECT_EQ(row.result, options_validate_relay_info(nullptr, &options, &msg));
    if (row.msg) {
      ASSERT_NE(nullptr, msg);
      EXPECT_NE(std::string::npos, std::string(msg).find(row.msg)) << msg;
    } else {
      EXPECT_EQ(nullptr, msg);
      EXPECT_STREQ(row.nickname_after, options.Nickname);
    }
    EXPECT_EQ(row.contact_warning, logs.has(LOG_WARN, kNoContact));
    vek_free(msg);
    vek_free(options.Nickname);
    vek_free(options.ContactInfo);
  }
}

}  // namespace
