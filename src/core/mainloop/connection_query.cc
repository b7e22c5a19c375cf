// Queries over the connection array: one walk each, skipping marked
// connections.
#include "core/mainloop/connection_query.h"

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "feature/dircommon/dir_connection_st.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"

namespace {

// The first live connection for which MATCHES holds, or null.
template <class Pred>
connection_t *first_connection(Pred matches) {
  // The walk stops at the first match, so when several connections match, array order decides
  // which one the caller gets. The marked test comes before MATCHES, which therefore never sees a
  // connection marked for close.
  for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
    if (!conn->marked_for_close && matches(conn))
      return conn;
  }
  return nullptr;
}

// Every live connection for which MATCHES holds.
template <class Pred>
smartlist_t *list_connections(Pred matches) {
  // The list is made before the walk, so no match gives an empty list rather than null, and the
  // caller has to free that one too.
  smartlist_t *out = smartlist_new();
  for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
    if (!conn->marked_for_close && matches(conn))
      smartlist_add(out, conn);
  }
  return out;
}

// The type test must stay first: only a directory connection may be cast to reach
// requested_resource, and && stops before the cast for any other type.
bool dir_conn_wants(const connection_t *conn, int purpose,
                    const char *resource) {
  return conn->type == CONN_TYPE_DIR && conn->purpose == purpose &&
         !strcmp_opt(resource, CONST_TO_DIR_CONN(conn)->requested_resource);
}

}  // namespace

smartlist_t *connection_list_by_type_state(int type, int state) {
  // Capturing by reference is fine because the walk ends before this function returns and the
  // predicate is not kept.
  return list_connections([&](const connection_t *c) {
    return c->type == type && c->state == state;
  });
}

smartlist_t *connection_list_by_type_purpose(int type, int purpose) {
  return list_connections([&](const connection_t *c) {
    return c->type == type && c->purpose == purpose;
  });
}

connection_t *connection_get_by_type_addr_port_purpose(int type,
                                                       const vek_addr_t *addr,
                                                       uint16_t port,
                                                       int purpose) {
  // For a relay link through a proxy, addr and port hold the final destination, so searching for
  // the proxy's own address does not find it.
  return first_connection([&](const connection_t *c) {
    return c->type == type && c->port == port && c->purpose == purpose &&
           vek_addr_compare(&c->addr, addr, CMP_EXACT) == 0;
  });
}

// Null does not prove the connection is gone: one marked for close is skipped even while it is
// still in the array.
connection_t *connection_get_by_global_id(uint64_t id) {
  return first_connection(
      [&](const connection_t *c) { return c->global_identifier == id; });
}

connection_t *connection_get_by_type(int type) {
  return first_connection(
      [&](const connection_t *c) { return c->type == type; });
}

connection_t *connection_get_by_type_state(int type, int state) {
  return first_connection([&](const connection_t *c) {
    return c->type == type && c->state == state;
  });
}

connection_t *connection_get_by_type_nonlinked(int type) {
  return first_connection(
      [&](const connection_t *c) { return c->type == type && !c->linked; });
}

smartlist_t *connection_dir_list_by_purpose_and_resource(
    int purpose, const char *resource) {
  return list_connections([&](const connection_t *c) {
    return dir_conn_wants(c, purpose, resource);
  });
}

smartlist_t *connection_dir_list_by_purpose_resource_and_state(
    int purpose, const char *resource, int state) {
  return list_connections([&](const connection_t *c) {
    return c->state == state && dir_conn_wants(c, purpose, resource);
  });
}

int any_other_active_or_conns(const connection_t *conn) {
  // State is not tested, so a link still connecting or in its handshake counts. If CONN is the
  // only OR connection the result is 0; with a null CONN that same link gives 1.
  const connection_t *other = first_connection([&](const connection_t *c) {
    return c != conn && c->type == CONN_TYPE_OR;
  });
  if (!other)
    return 0;
  log_debug(LD_DIR, "%s: Found an OR connection: %s", __func__,
            connection_describe(other));
  return 1;
}
