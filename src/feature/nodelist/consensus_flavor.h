// The flavours of a consensus. Constants only; any thread.
#pragma once

enum consensus_flavor_t {
  FLAV_NS = 0,         // "ns": full entries naming router descriptors
  FLAV_MICRODESC = 1,  // "microdesc": entries naming microdescriptors
};
inline constexpr int N_CONSENSUS_FLAVORS = 2;
