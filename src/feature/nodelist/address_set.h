// A set of network addresses that answers "probably present" or
// "certainly absent": a Bloom filter under a random key drawn when the set
// is made, so its false positives cannot be chosen from outside. There is
// no removal. The set owns its bits; one thread at a time.
#pragma once

#include <cstdint>

#include "lib/bloomfilt/bloomfilt.h"
#include "lib/net/address.h"

using address_set_t = bloomfilt_t;

// A set sized for MAX_ADDRESSES_GUESS addresses.
address_set_t *address_set_new(int max_addresses_guess);
void address_set_add(address_set_t *set, const vek_addr_t *addr);
// ADDR is an IPv4 address in host order.
void address_set_add_ipv4h(address_set_t *set, uint32_t addr);
bool address_set_probably_contains(const address_set_t *set,
                                   const vek_addr_t *addr);
inline void address_set_free(address_set_t *&set) { bloomfilt_free(set); }
