/*
 * Makes and frees listener records, splits a port line into its address part and the words after
 * it, and answers questions about finished records. A record is a single allocation with the Unix
 * path stored at its end, so its size is fixed when it is made and one free releases it all.
 * Splitting comes before any record exists: the caller works out the target from the address part,
 * then asks for a record with room for the path.
 */
#include "core/or/policy/port_cfg.h"

#include <cstring>

#include "lib/encoding/cstring.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/util_string.h"

port_cfg_t *port_cfg_new(size_t namelen) {
  // Guards the size sum below against wrapping, which would give a block too small for the path.
  vek_assert(namelen <= SIZE_T_CEILING - sizeof(port_cfg_t) - 1);
  auto *cfg = static_cast<port_cfg_t *>(
      vek_malloc_zero(sizeof(port_cfg_t) + namelen + 1));
  // The block is zeroed, so only defaults other than zero are set here.
  cfg->entry_cfg.ipv4_traffic = 1;
  cfg->entry_cfg.ipv6_traffic = 1;
  cfg->entry_cfg.dns_request = 1;
  cfg->entry_cfg.onion_traffic = 1;
  cfg->entry_cfg.prefer_ipv6_automap = 1;
  cfg->session_group = SESSION_GROUP_UNSET;
  cfg->isolation = ISO_DEFAULT;
  return cfg;
}

void port_cfg_free_(port_cfg_t *port) { vek_free_(port); }

void port_cfg_list_free_(smartlist_t *ports) {
  smartlist_free_each(ports, port_cfg_free_);
}

static const char *skip_space(const char *s) {
  while (vek_isspace(*s))
    ++s;
  return s;
}

// unix:"PATH": the C-style quoted path, which may not hold a NUL.
static int extract_quoted_path(const char *quoted, char **path_out,
                               const char **rest_out) {
  char *path = nullptr;
  size_t size = 0;
  const char *end = unescape_string(quoted, &path, &size);
  if (!end)
    return -1;
  // The path is later handled as a C string, so an embedded NUL would silently shorten it: an
  // unescaped size of 3 with a string length of 1 is refused.
  if (size != strlen(path)) {
    vek_free(path);
    return -1;
  }
  *path_out = path;
  *rest_out = skip_space(end);
  return 0;
}

int port_cfg_line_extract_addrport(const char *line, char **addrport_out,
                                   int *is_unix_out, const char **rest_out) {
  vek_assert(line);
  vek_assert(addrport_out);
  vek_assert(is_unix_out);
  vek_assert(rest_out);
  *addrport_out = nullptr;
  line = skip_space(line);
  if (!strcmpstart(line, "unix:\"")) {
    *is_unix_out = 1;
    // Only "unix:" is skipped, because the unescaper needs the opening quote.
    return extract_quoted_path(line + strlen("unix:"), addrport_out,
                               rest_out);
  }
  *is_unix_out = 0;
  if (!strcmpstart(line, "unix:")) {
    *is_unix_out = 1;
    line += strlen("unix:");
  }
  // An unquoted address ends at the first whitespace, so a path with spaces has to be quoted. An
  // empty line gives an empty string and still returns 0; the caller must check for that.
  const char *end = line;
  while (*end && !vek_isspace(*end))
    ++end;
  *addrport_out = vek_strndup(line, size_t(end - line));
  *rest_out = skip_space(end);
  return 0;
}

int port_count_real_listeners(const smartlist_t *ports, int listener_type,
                              int count_sockets) {
  int n = 0;
  for (int i = 0; i < smartlist_len(ports); ++i) {
    const auto *port = static_cast<const port_cfg_t *>(smartlist_get(ports, i));
    if (port->no_listen || port->type != listener_type)
      continue;
    if (port->is_unix_socket && !count_sockets)
      continue;
    ++n;
  }
  return n;
}

// An unspecified address stands for both families unless the line restricts it to the other one.
bool port_binds_ipv4(const port_cfg_t *port) {
  return vek_addr_family(&port->addr) == AF_INET ||
         (vek_addr_family(&port->addr) == AF_UNSPEC && !port->ipv6_only);
}

bool port_binds_ipv6(const port_cfg_t *port) {
  return vek_addr_family(&port->addr) == AF_INET6 ||
         (vek_addr_family(&port->addr) == AF_UNSPEC && !port->ipv4_only);
}
