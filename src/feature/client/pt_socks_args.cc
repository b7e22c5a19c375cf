/*
 * Builds the argument text for a transport proxy by escaping each of a bridge's SOCKS arguments
 * and joining them with semicolons, returning new strings throughout.
 */
#include <cstring>
#include <string>

#include "feature/client/bridges.h"
#include "feature/client/transports.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

char *vek_escape_str_for_pt_args(const char *string, const char *chars) {
  vek_assert(string);
  std::string out;
  out.reserve(strlen(string));
  for (const char *c = string; *c; ++c) {
    // The loop ends before the terminating NUL, which strchr would otherwise find in any set.
    if (strchr(chars, *c))
      out += '\\';
    out += *c;
  }
  return vek_strdup(out.c_str());
}

char *pt_stringify_socks_args(const smartlist_t *socks_args) {
  vek_assert(socks_args);
  vek_assert(smartlist_len(socks_args) > 0);
  std::string out;
  for (int i = 0; i < smartlist_len(socks_args); ++i) {
    // Escaping before joining keeps separators distinct from data: "a=1;2" and "b=3" become
    // "a=1\;2;b=3".
    char *escaped_arg = vek_escape_str_for_pt_args(
        static_cast<const char *>(smartlist_get(socks_args, i)), ";\\");
    if (i)
      out += ';';
    out += escaped_arg;
    vek_free(escaped_arg);
  }
  return vek_strdup(out.c_str());
}

char *pt_get_socks_args_for_proxy_addrport(const vek_addr_t *addr,
                                           uint16_t port) {
  const smartlist_t *args = get_socks_args_by_bridge_addrport(addr, port);
  return args ? pt_stringify_socks_args(args) : nullptr;
}
