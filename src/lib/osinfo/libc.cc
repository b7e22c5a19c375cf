/*
 * Reports the C library by name, by the version running and by the version of the headers.
 */
#include "lib/osinfo/libc.h"

#include <gnu/libc-version.h>

// The second level lets the argument expand first: __GLIBC__ becomes 2 and then "2", not
// "__GLIBC__".
#define VEK_STRINGIFY_(x) #x
#define VEK_STRINGIFY(x) VEK_STRINGIFY_(x)

const char *vek_libc_get_name(void) { return "glibc"; }

const char *vek_libc_get_version_str(void) { return gnu_get_libc_version(); }

const char *vek_libc_get_header_version_str(void) {
  return VEK_STRINGIFY(__GLIBC__) "." VEK_STRINGIFY(__GLIBC_MINOR__);
}
