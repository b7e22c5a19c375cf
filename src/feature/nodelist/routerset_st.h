// The inside of a router set, for the router-set code and its tests.
#pragma once

#include <cstdint>

#include "lib/net/address.h"

struct digestmap_t;
struct smartlist_t;
struct strmap_t;

// One address-pattern entry: the addresses and ports it names.
struct routerset_addr_t {
  vek_addr_t addr;
  maskbits_t maskbits;
  uint16_t port_min;
  uint16_t port_max;
};

struct routerset_t {
  smartlist_t *list;           // owned strings: the entries as written
  strmap_t *names;             // lower-cased nickname -> marker
  digestmap_t *digests;        // 20-byte identity -> marker
  smartlist_t *policies;       // owned routerset_addr_t, one per family
  smartlist_t *country_names;  // owned lower-case two-letter codes
  uint8_t *countries;          // owned bit per GeoIP country, or null
  int n_countries;             // bits in countries
  unsigned fragile : 1;        // the next plain line replaces the set
};
