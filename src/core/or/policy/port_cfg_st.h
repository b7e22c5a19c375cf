// One configured listener: what a port line (SocksPort, ControlPort, ORPort
// and the others) asks the connection code to open, with the stream
// behaviour of the streams that arrive on it. Records are made by
// port_cfg_new, owned by the list they are put in, and freed by
// port_cfg_free. Main thread only.
#pragma once

#include <cstdint>

#include "lib/net/address.h"

// The port of a listener whose port is picked when it opens ("auto").
inline constexpr int AUTO_PORT = 0xc4005e;

// Stream isolation bits of a client listener.
inline constexpr uint8_t ISO_DESTPORT = 1u << 0;
inline constexpr uint8_t ISO_DESTADDR = 1u << 1;
inline constexpr uint8_t ISO_SOCKSAUTH = 1u << 2;
inline constexpr uint8_t ISO_CLIENTPROTO = 1u << 3;
inline constexpr uint8_t ISO_CLIENTADDR = 1u << 4;
inline constexpr uint8_t ISO_SESSIONGRP = 1u << 5;
inline constexpr uint8_t ISO_NYM_EPOCH = 1u << 6;
// Not a listener word: the stream may only use the circuit it was the
// first stream of (controller resolves and internal streams).
inline constexpr uint8_t ISO_STREAM = 1u << 7;
inline constexpr uint8_t ISO_DEFAULT =
    ISO_SOCKSAUTH | ISO_CLIENTADDR | ISO_SESSIONGRP | ISO_NYM_EPOCH;
inline constexpr int SESSION_GROUP_UNSET = -1;
// The session group of internal directory tunnels.
inline constexpr int SESSION_GROUP_DIRCONN = -2;

// How streams arriving on a client listener behave.
struct entry_port_cfg_t {
  unsigned prefer_socks_no_auth : 1;
  unsigned keep_alive_isolate_socks_auth : 1;
  unsigned ipv4_traffic : 1;
  unsigned ipv6_traffic : 1;
  unsigned prefer_ipv6 : 1;
  unsigned dns_request : 1;
  unsigned onion_traffic : 1;
  unsigned cache_ipv4_dns : 1;
  unsigned cache_ipv6_dns : 1;
  unsigned use_ipv4_cache : 1;
  unsigned use_ipv6_cache : 1;
  unsigned prefer_ipv6_automap : 1;
  unsigned extended_errors : 1;
};

struct port_cfg_t {
  vek_addr_t addr;  // unspecified for Unix sockets
  int port;         // 0 disabled, AUTO_PORT, 1 for a Unix socket
  uint8_t type;     // CONN_TYPE_*_LISTENER
  unsigned is_unix_socket : 1;
  unsigned group_writable : 1;
  unsigned world_writable : 1;
  unsigned relax_dir_mode_check : 1;
  unsigned names_address : 1;  // the line named an address, not only a port
  uint8_t isolation;           // ISO_* bits
  int session_group;           // SESSION_GROUP_UNSET when none
  entry_port_cfg_t entry_cfg;
  // Relay-port words.
  unsigned no_advertise : 1;
  unsigned no_listen : 1;
  unsigned ipv4_only : 1;
  unsigned ipv6_only : 1;
  char unix_path[];  // the Unix socket path, NUL-terminated, stored inline
};
