// Read-only questions over the connection array, for the modules that
// look for a connection by what it is rather than by holding it. Every
// query skips connections marked for close. "First" means first in
// connection-array order. List results are new lists (free them with
// smartlist_free) of borrowed connection_t pointers. Main thread only.
#pragma once

#include <cstdint>

struct connection_t;
struct smartlist_t;
struct vek_addr_t;

// Every connection of TYPE in STATE.
smartlist_t *connection_list_by_type_state(int type, int state);
// Every connection of TYPE with PURPOSE.
smartlist_t *connection_list_by_type_purpose(int type, int purpose);
// The first connection of TYPE with exactly ADDR, PORT and PURPOSE, or
// null.
connection_t *connection_get_by_type_addr_port_purpose(int type,
                                                       const vek_addr_t *addr,
                                                       uint16_t port,
                                                       int purpose);
// The connection whose global identifier is ID, or null.
connection_t *connection_get_by_global_id(uint64_t id);
// The first connection of TYPE, or null.
connection_t *connection_get_by_type(int type);
// The first connection of TYPE in STATE, or null.
connection_t *connection_get_by_type_state(int type, int state);
// The first connection of TYPE that is not one of a linked pair, or null.
connection_t *connection_get_by_type_nonlinked(int type);
// Every directory connection with PURPOSE that asked for RESOURCE (may be
// null: then only those that asked for none).
smartlist_t *connection_dir_list_by_purpose_and_resource(
    int purpose, const char *resource);
// The same, in STATE only.
smartlist_t *connection_dir_list_by_purpose_resource_and_state(
    int purpose, const char *resource, int state);
// 1 when an OR connection other than CONN (may be null) exists, else 0.
int any_other_active_or_conns(const connection_t *conn);
