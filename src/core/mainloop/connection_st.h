// The connection record: the part every kind of connection shares
// (connection_t) and the listener kind (listener_connection_t). Every
// kind embeds connection_t as its first member (the entry kind through
// the edge kind), so a pointer to the kind and to its base are the same
// address; the magic number tells the kinds apart and every checked cast
// verifies it. The other kinds live with their owners:
// core/or/channel/or_connection_st.h, core/or/stream/edge_connection_st.h
// (the edge and entry kinds), feature/dircommon/dir_connection_st.h and
// feature/control/control_connection_st.h.
//
// Connections are created and freed by core/mainloop/connection.h and
// owned by the connection array; other modules read these fields. Main
// thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <type_traits>

#include "core/proto/proxy_state.h"
#include "core/or/policy/port_cfg_st.h"
#include "lib/err/util_bug.h"
#include "lib/net/address.h"

struct buf_t;
struct event;
struct evdns_server_port;

// Magic numbers of the kinds.
inline constexpr uint32_t BASE_CONNECTION_MAGIC = 0x7c3c304eu;
inline constexpr uint32_t OR_CONNECTION_MAGIC = 0x7d31ff03u;
inline constexpr uint32_t EDGE_CONNECTION_MAGIC = 0xf0374013u;
inline constexpr uint32_t ENTRY_CONNECTION_MAGIC = 0xbb4a5703u;
inline constexpr uint32_t DIR_CONNECTION_MAGIC = 0x9988ffeeu;
inline constexpr uint32_t CONTROL_CONNECTION_MAGIC = 0x8abc765du;
inline constexpr uint32_t LISTENER_CONNECTION_MAGIC = 0x1a1ac741u;

// The only state of a listener ("ready").
inline constexpr uint8_t LISTENER_STATE_READY = 0;

struct connection_t {
  uint32_t magic;  // the kind's magic number
  uint8_t state;   // per-type state number
  unsigned type : 5;     // CONN_TYPE_* (core/or/conn_type.h)
  unsigned purpose : 5;  // directory and exit connections; 0 elsewhere
  unsigned read_blocked_on_bucket : 1;   // reading stopped: bucket empty
  unsigned write_blocked_on_bucket : 1;  // writing stopped: bucket empty
  unsigned hold_open_until_flushed : 1;  // marked, but flush its output first
  unsigned input_eof : 1;        // a read hit end of file
  unsigned in_flushed_some : 1;  // inside connection_flushed_some
  unsigned in_handle_write : 1;  // inside connection_handle_write
  unsigned rate_limit_as_remote : 1;  // count against the buckets always
  unsigned linked : 1;                // member of an in-process pair
  unsigned reading_from_linked_conn : 1;  // wants to hear partner writes
  unsigned writing_to_linked_conn : 1;    // passes output to the partner
  unsigned active_on_link : 1;            // on the active-linked list
  unsigned linked_closed : 1;  // linked, and closed by close_immediate
  unsigned accepted_from_listener : 1;  // made by accepting on a listener
  unsigned proxy_state : 4;             // outbound proxy handshake, 0..9
  int s;                 // socket, -1 when none
  int conn_array_index;  // position in the connection array, -1 when out
  int closeable_list_index;      // position on the closeable list, or -1
  int active_linked_list_index;  // position on the active-linked list, or -1
  event *read_event;   // persistent; owned (connection_unregister_events)
  event *write_event;  // persistent; owned
  buf_t *inbuf;   // owned; null for listeners
  buf_t *outbuf;  // owned; null for listeners
  time_t last_read_allowed_at;   // last time the loop let it read
  time_t last_write_allowed_at;  // last write allowed; reset when marked
  time_t created_at;
  int sock_family;  // AF_INET, AF_INET6, AF_UNIX; AF_UNSPEC before known
  // The peer (accepted and outbound connections; the null address while
  // an exit stream's host name is resolved) or the bound address and
  // actual port (listeners).
  vek_addr_t addr;
  uint16_t port;
  uint16_t marked_for_close;  // 0, or the source line of the mark
  const char *mark_file;      // source file of the mark; not owned
  // Printable peer name, or the listener's address text or socket path.
  // Owned; wiped when freed.
  char *address;
  connection_t *linked_conn;  // the partner of a linked pair, or null
  uint64_t global_identifier;  // process-unique, never reused
  // Bytes since the last per-connection bandwidth control event,
  // saturating at UINT32_MAX.
  uint32_t bw_event_read;
  uint32_t bw_event_written;
};

// A listener: the base record and the client settings of the port it was
// opened for, which connections accepted on it inherit.
struct listener_connection_t {
  connection_t base_;
  uint8_t isolation;    // ISO_* bits of the port
  int session_group;    // the port's group, or an automatic (negative) one
  entry_port_cfg_t entry_cfg;
  // DNS listeners: the DNS server answering on a duplicate of the socket
  // (owned; released by feature/client/dnsserv.h before the close).
  evdns_server_port *dns_server_port;
  // Unix sockets: freeing the listener removes its socket file. Cleared
  // when a newer listener binds the same path before this one is freed
  // (a closed socket configured again), since the file is then the other's.
  bool owns_unix_file;
};

// The checked cast behind every kind's TO_*_CONN: C (connection_t, const
// or not) must carry MAGIC, else a fatal assertion. Keeps C's constness.
template <typename Kind, uint32_t Magic, typename Conn>
auto *checked_connection_cast(Conn *c) {
  vek_assert(c->magic == Magic);
  using Out = std::conditional_t<std::is_const_v<Conn>, const Kind, Kind>;
  return reinterpret_cast<Out *>(c);
}

// Checked casts to the listener kind: another kind is a fatal assertion.
inline listener_connection_t *TO_LISTENER_CONN(connection_t *c) {
  return checked_connection_cast<listener_connection_t,
                                 LISTENER_CONNECTION_MAGIC>(c);
}
inline const listener_connection_t *CONST_TO_LISTENER_CONN(
    const connection_t *c) {
  return checked_connection_cast<listener_connection_t,
                                 LISTENER_CONNECTION_MAGIC>(c);
}
