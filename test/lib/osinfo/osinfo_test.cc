/*
 * Checks that the system name is cached and matches uname, and that the C library reports a
 * plausible name and version.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstring>

#include "lib/osinfo/libc.h"
#include "lib/osinfo/uname.h"

namespace {

TEST(Osinfo, UnameIsComputedOnce) {
  const char *first = get_uname();
  // Equal pointers, not just equal text, show that the second call reuses the first result.
  EXPECT_EQ(first, get_uname());
  struct utsname u;
  ASSERT_EQ(0, uname(&u));
  EXPECT_STREQ(u.sysname, first);
}

TEST(Osinfo, CLibraryNames) {
  EXPECT_STREQ("glibc", vek_libc_get_name());
  // Versions read "2.36": a major and a minor number.
  for (const char *v :
       {vek_libc_get_version_str(), vek_libc_get_header_version_str()}) {
    SCOPED_TRACE(v);
    unsigned major = 0, minor = 0;
    EXPECT_EQ(2, sscanf(v, "%u.%u", &major, &minor));
    EXPECT_GE(major, 2u);
  }
}

}  // namespace
