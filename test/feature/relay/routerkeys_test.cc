#include <gtest/gtest.h>

#include <string>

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

// With "sign" the certificate is looked for and, there being no key
// store, not found: the "keys could not be loaded" result, nothing on
// standard error, and the warning naming where it was looked for.
TEST(LogCertExpiration, SignReportsTheMissingCertificate) {
  or_options_t options{};
  options.command = CMD_KEY_EXPIRATION;
  options.command_arg = const_cast<char *>("sign");
  options.KeyDirectory_ = const_cast<char *>("/var/lib/vek/keys");
  log_capture logs;
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, log_cert_expiration(&options));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(logs.has(LOG_WARN,
                       "Could not load signing key certificate from "
                       "/var/lib/vek/keys/ed25519_signing_cert, so we "
                       "couldn't learn anything about certificate "
                       "expiration."))
      << logs.dump();
}

}  // namespace
