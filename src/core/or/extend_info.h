// Extend info: what a circuit needs to know to extend to a relay.
// Main thread only.
//
// Not built yet: no extend info is ever made, so no channel matches one;
// freeing is all there is.
#pragma once

#include <cstdint>

struct extend_info_t;
struct vek_addr_t;

// Whether INFO has the ORPort ADDR:PORT. Now: false.
bool extend_info_has_orport(const extend_info_t *info, const vek_addr_t *addr,
                            uint16_t port);
void extend_info_free_(extend_info_t *info);  // accepts null
