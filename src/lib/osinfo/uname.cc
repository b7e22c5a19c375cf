#include "lib/osinfo/uname.h"

#include <sys/utsname.h>

#include <cstdio>

namespace {
constexpr size_t UNAME_BUF_LEN = 256;
}  // namespace

const char *get_uname(void) {
  // Function-local static: filled once, even with concurrent first calls.
  static const char *const name = [] {
    static char buf[UNAME_BUF_LEN];
    struct utsname u;
    const char *src = uname(&u) == 0 ? u.sysname : "Unknown platform";
    snprintf(buf, sizeof(buf), "%s", src);
    return buf;
  }();
  return name;
}
