#include <gtest/gtest.h>

#include <string>

#include "app/config/files_test_util.h"
#include "app/config/or_options_st.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "support/log_capture.h"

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
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, log_cert_expiration(&options));
    EXPECT_EQ(kUsage, testing::internal::GetCapturedStderr());
  }
}

// With "sign" but no identity key held (the key start-up failed or never
// ran) nothing is loaded: the "keys could not be loaded" result, nothing
// on standard error, and the warning naming where it was looked for.
struct LogCertExpirationWithoutKeys : scratch_options_fixture {};

TEST_F(LogCertExpirationWithoutKeys, SignReportsTheMissingCertificate) {
  options->command = CMD_KEY_EXPIRATION;
  options->command_arg = vek_strdup("sign");
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, log_cert_expiration(options));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(logs.has(LOG_WARN, "Could not load signing key certificate "
                                 "from " + dir.sub("keys/ed25519_signing_cert") +
                                     ", so we couldn't learn anything about "
                                     "certificate expiration."))
      << logs.dump();
}

}  // namespace
