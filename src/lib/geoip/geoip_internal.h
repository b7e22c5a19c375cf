// The GeoIP tables, shared by the lookup and the loader of this module only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/geoip/geoip.h"

struct geoip_ipv4_entry_t {
  uint32_t ip_low;   // host byte order
  uint32_t ip_high;  // inclusive
  country_t country;
};

struct geoip_ipv6_entry_t {
  std::array<uint8_t, 16> ip_low;   // network byte order
  std::array<uint8_t, 16> ip_high;  // inclusive
  country_t country;
};

using geoip_ipv4_table_t = std::vector<geoip_ipv4_entry_t>;
using geoip_ipv6_table_t = std::vector<geoip_ipv6_entry_t>;

// Installs a loaded table (sorted by ip_low) and its file digest.
void geoip_install_ipv4(std::unique_ptr<geoip_ipv4_table_t> table,
                        const uint8_t digest[20]);
void geoip_install_ipv6(std::unique_ptr<geoip_ipv6_table_t> table,
                        const uint8_t digest[20]);
// The index of code (two characters, any case), added to the country table
// when new.
country_t geoip_intern_country(const char *code);
