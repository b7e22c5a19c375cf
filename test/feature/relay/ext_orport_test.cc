#include <gtest/gtest.h>

#include "app/config/or_options_st.h"
#include "feature/relay/ext_orport.h"
#include "lib/malloc/malloc.h"

namespace {

TEST(ExtOrCookieFile, ConfiguredPathElseDataDirectory) {
  struct row_t {
    const char *name;
    const char *configured, *datadir, *expected;
  };
  const row_t rows[] = {
      {"configured", "/run/vek/ext_cookie", "/var/lib/vek",
       "/run/vek/ext_cookie"},
      {"empty means default", "", "/var/lib/vek",
       "/var/lib/vek/extended_orport_auth_cookie"},
      {"default", nullptr, "/var/lib/vek",
       "/var/lib/vek/extended_orport_auth_cookie"},
      {"no directory known", nullptr, nullptr, nullptr},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    or_options_t options{};
    options.ExtORPortCookieAuthFile = const_cast<char *>(row.configured);
    options.DataDirectory_ = const_cast<char *>(row.datadir);
    char *fname = get_ext_or_auth_cookie_file_name(&options);
    if (row.expected)
      EXPECT_STREQ(row.expected, fname);
    else
      EXPECT_EQ(nullptr, fname);
    vek_free(fname);
  }
}

}  // namespace
