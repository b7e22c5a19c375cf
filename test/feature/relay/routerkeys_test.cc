/*
 * Runs log_cert_expiration on arguments that miss "sign" by being absent, empty, another word,
 * longer, differently cased or padded, and expects -1 and the exact usage text each time.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/config/or_options_st.h"
#include "feature/relay/routerkeys.h"

namespace {

constexpr char kUsage[] =
    "No valid argument to --key-expiration found!\n"
    "Currently recognised arguments are: 'sign'\n";

TEST(LogCertExpiration, OnlySignIsAccepted) {
  struct row_t {
    const char *name;
    const char *arg;
  };
  const row_t rows[] = {
      {"no argument", nullptr}, {"empty", ""},       {"other kind", "link"},
      {"longer", "signing"},    {"case", "Sign"},    {"trailing space", "sign "},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    or_options_t options{};
    options.command = CMD_KEY_EXPIRATION;
    options.command_arg = const_cast<char *>(row.arg);
    // Capture spans just this one call, so a row compares its own output alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, log_cert_expiration(&options));
    EXPECT_EQ(kUsage, testing::internal::GetCapturedStderr());
  }
}

}  // namespace
