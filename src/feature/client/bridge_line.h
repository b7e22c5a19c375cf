// One parsed Bridge line: the bridge's address and port, the pluggable
// transport that reaches it (if any), its identity digest (all zero when
// the line gives none) and the SOCKS arguments for the transport proxy.
// Made by parse_bridge_line (app/config/config_bridge.h) and handed to the
// bridge list. Main thread only.
#pragma once

#include <cstdint>

#include "lib/net/address.h"

struct smartlist_t;

inline constexpr int BRIDGE_DIGEST_LEN = 20;

struct bridge_line_t {
  vek_addr_t addr;
  uint16_t port;
  char *transport_name;  // owned, or null
  char digest[BRIDGE_DIGEST_LEN];
  smartlist_t *socks_args;  // owned "k=v" strings, or null when none
};

// Frees the record, its transport name and SOCKS arguments; accepts null.
void bridge_line_free_(bridge_line_t *bridge_line);
inline void bridge_line_free(bridge_line_t *&bridge_line) {
  bridge_line_free_(bridge_line);
  bridge_line = nullptr;
}
