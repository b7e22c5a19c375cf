// The inside of a router set, for the router-set code and its tests.
#pragma once

#include <cstdint>

struct digestmap_t;
struct smartlist_t;
struct strmap_t;

struct routerset_t {
  smartlist_t *list;           // owned strings: the entries as written
  strmap_t *names;             // lower-cased nickname -> marker
  digestmap_t *digests;        // 20-byte identity -> marker
  smartlist_t *policies;       // addr_policy_t reject entries, referenced
  smartlist_t *country_names;  // owned lower-case two-letter codes
  uint8_t *countries;          // owned bit per GeoIP country, or null
  int n_countries;             // bits in countries
  unsigned fragile : 1;        // the next plain line replaces the set
};
