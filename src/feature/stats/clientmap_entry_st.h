// One entry of the client history (geoip_stats.h): a client address seen
// doing one action through one transport, with the DoS defences' state
// for that address. Owned by the client history.
#pragma once

#include <cstdint>

#include "core/or/dos/dos.h"
#include "lib/container/ht.h"
#include "lib/net/address.h"

struct clientmap_entry_t {
  ht_entry<clientmap_entry_t> node;
  vek_addr_t addr;
  char *transport_name;  // owned, or null (a plain connection)
  uint8_t action;        // GEOIP_CLIENT_CONNECT, ...
  uint32_t seen_minute;  // last seen, in minutes since the epoch
  dos_client_stats_t dos_stats;
};
