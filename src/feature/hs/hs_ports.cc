// HiddenServicePort mappings, the targets of service-side streams, and
// the service's files and directory.
#include <sys/socket.h>

#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/policy/port_cfg.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_ident.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/fs/dir.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/resolve.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/parse_int.h"
#include "lib/string/printf.h"

namespace {

// A TCP port 1..65535 from TEXT, or 0.
uint16_t parse_port(const char *text) {
  int ok = 0;
  const long port = vek_parse_long(text, 10, 1, 65535, &ok, nullptr);
  return ok ? uint16_t(port) : 0;
}

// The socket path is stored in the same allocation as the struct, so one vek_free releases both.
// For "/run/a" that adds 6 + 1 bytes; without a path it adds 1, a zero that leaves unix_addr an
// empty string.
hs_port_config_t *new_port_config(const char *unix_addr) {
  const size_t path_len = unix_addr ? strlen(unix_addr) : 0;
  auto *p = static_cast<hs_port_config_t *>(
      vek_malloc_zero(sizeof(hs_port_config_t) + path_len + 1));
  if (unix_addr) {
    memcpy(p->unix_addr, unix_addr, path_len + 1);
    p->is_unix_addr = 1;
  }
  return p;
}

// The mapping of ITEMS (one or two), or null with a new *ERR.
hs_port_config_t *port_config_from_items(const smartlist_t *items,
                                         char **err) {
  // An empty or blank configuration string leaves no items because the split drops empty pieces;
  // more than two cannot arise, as the split stops at two.
  if (smartlist_len(items) < 1 || BUG(smartlist_len(items) > 2)) {
    *err = vek_strdup("Bad syntax in hidden service port configuration.");
    return nullptr;
  }
  const auto *virt_text = static_cast<const char *>(smartlist_get(items, 0));
  const uint16_t virtport = parse_port(virt_text);
  if (!virtport) {
    vek_asprintf(err,
                 "Missing or invalid port %s in hidden service port "
                 "configuration",
                 escaped(virt_text));
    return nullptr;
  }
  vek_addr_t addr;
  uint16_t realport = virtport;
  if (smartlist_len(items) == 1) {
    vek_addr_from_ipv4h(&addr, 0x7F000001u);
    hs_port_config_t *p = new_port_config(nullptr);
    p->virtual_port = virtport;
    p->real_port = realport;
    p->real_addr = addr;
    return p;
  }
  const auto *target = static_cast<const char *>(smartlist_get(items, 1));
  char *addrport = nullptr;
  int is_unix = 0;
  const char *rest = nullptr;
  if (port_cfg_line_extract_addrport(target, &addrport, &is_unix, &rest) <
      0) {
    vek_asprintf(err,
                 "Couldn't process address <%s> from hidden service "
                 "configuration",
                 target);
    return nullptr;
  }
  // From here either P or *ERR gets set, and addrport is freed on the shared way out. The target
  // is taken as a socket path, then as an address if it holds a colon or a dot, and otherwise as a
  // bare port, so "localhost" without a port is refused.
  hs_port_config_t *p = nullptr;
  if (rest && *rest) {
    *err = vek_strdup("HiddenServicePort parse error: invalid port mapping");
  } else if (is_unix) {
    p = new_port_config(addrport);
  } else if (strchr(addrport, ':') || strchr(addrport, '.')) {
    uint16_t port = 0;
    if (vek_addr_port_lookup(addrport, &addr, &port) < 0) {
      *err = vek_strdup(
          "Unparseable address in hidden service port configuration.");
    } else {
      p = new_port_config(nullptr);
      p->real_addr = addr;
      p->real_port = port ? port : virtport;
    }
  } else if ((realport = parse_port(addrport))) {
    p = new_port_config(nullptr);
    vek_addr_from_ipv4h(&p->real_addr, 0x7F000001u);
    p->real_port = realport;
  } else {
    vek_asprintf(err,
                 "Unparseable or out-of-range port %s in hidden service "
                 "port configuration.",
                 escaped(addrport));
  }
  vek_free(addrport);
  if (p)
    p->virtual_port = virtport;
  return p;
}

}  // namespace

hs_port_config_t *hs_parse_port_config(const char *string, const char *sep,
                                       char **err_msg_out) {
  vek_assert(string);
  vek_assert(sep);
  smartlist_t *items = smartlist_new();
  // At most two pieces, so text after the target stays in the second one and is refused there as
  // leftover.
  smartlist_split_string(items, string, sep,
                         SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY, 2);
  char *err = nullptr;
  hs_port_config_t *p = port_config_from_items(items, &err);
  for (char *item : smartlist_items<char>(items))
    vek_free(item);
  smartlist_free(items);
  // On success *ERR_MSG_OUT becomes null, so callers may test it as well as the result. The caller
  // owns both the mapping and the message.
  if (err_msg_out)
    *err_msg_out = err;
  else
    vek_free(err);
  return p;
}

void hs_port_config_free_(hs_port_config_t *p) { vek_free(p); }

// On entry the connection's port is the virtual port asked for; a match overwrites it with the
// real target, so this should run only once per connection. Several mappings of one port are
// allowed and one is picked at random: 80 to 8080 and 80 to 8081 share the streams. Without a
// match the result is -1 and CONN is unchanged.
int hs_set_conn_addr_port(const smartlist_t *ports, edge_connection_t *conn) {
  vek_assert(ports);
  vek_assert(conn);
  smartlist_t *matching = smartlist_new();
  for (hs_port_config_t *p : smartlist_items<hs_port_config_t>(ports)) {
    if (p->virtual_port == conn->base_.port)
      smartlist_add(matching, p);
  }
  auto *chosen = static_cast<const hs_port_config_t *>(
      smartlist_choose(matching));
  smartlist_free(matching);
  if (!chosen)
    return -1;
  if (conn->hs_ident)
    conn->hs_ident->orig_virtual_port = chosen->virtual_port;
  if (chosen->is_unix_addr) {
    conn->base_.sock_family = AF_UNIX;
    vek_addr_make_unspec(&conn->base_.addr);
    // A socket path has no port, so 1 is only a nonzero filler; the path itself goes into the
    // address string as a fresh copy.
    conn->base_.port = 1;
    vek_free(conn->base_.address);
    conn->base_.address = vek_strdup(chosen->unix_addr);
  } else {
    vek_addr_copy(&conn->base_.addr, &chosen->real_addr);
    conn->base_.port = chosen->real_port;
  }
  return 0;
}

int hs_service_requires_uptime_circ(const smartlist_t *ports) {
  vek_assert(ports);
  const smartlist_t *long_lived = get_options()->LongLivedPorts;
  for (const hs_port_config_t *p :
       smartlist_items<const hs_port_config_t>(ports)) {
    // Compares virtual ports, not the local targets, and a single match is enough.
    if (long_lived &&
        smartlist_contains_int_as_string(long_lived, p->virtual_port))
      return 1;
  }
  return 0;
}

int hs_check_service_private_dir(const char *username, const char *path,
                                 unsigned dir_group_readable,
                                 unsigned create) {
  vek_assert(path);
  // Without CREATE the check is passive: a missing directory is accepted and nothing is repaired.
  unsigned flags = create ? PRIVDIR_CREATE : PRIVDIR_ALLOW_MISSING | PRIVDIR_NO_FIX;
  if (dir_group_readable)
    flags |= PRIVDIR_GROUP_READABLE;
  return check_private_dir(path, flags, username) < 0 ? -1 : 0;
}

char *hs_path_from_filename(const char *directory, const char *filename) {
  vek_assert(directory);
  vek_assert(filename);
  char *path = nullptr;
  vek_asprintf(&path, "%s/%s", directory, filename);
  // Allocated by vek_asprintf, so the caller frees it.
  return path;
}
