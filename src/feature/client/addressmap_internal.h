// The address map's two tables, shared by the files of the address map
// (feature/client/addressmap*.cc) and by no one else. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "feature/client/addressmap.h"

// The largest expiry: "no mapping used expires".
inline constexpr time_t ADDRESSMAP_TIME_MAX = std::numeric_limits<time_t>::max();

// One entry of the forward table.
struct addressmap_entry_t {
  // The replacement; empty in entries that only count failures.
  std::optional<std::string> target;
  time_t expires = 0;
  uint16_t resolve_failures = 0;  // saturates at 32767
  addressmap_entry_source_t source = ADDRMAPSRC_NONE;
  bool wildcard_key = false;     // also matches every sub-domain
  bool wildcard_target = false;  // a sub-domain keeps its prefix
};

// The virtual values handed out for one automapped name (empty: none).
struct virtaddress_entry_t {
  std::string virtual_ipv4;
  std::string virtual_ipv6;  // bracketed
  std::string virtual_name;  // "<base32>.virtual"
};

// Keyed by lower-case text.
using addressmap_table_t = std::map<std::string, addressmap_entry_t>;
using virtaddress_table_t = std::map<std::string, virtaddress_entry_t>;
addressmap_table_t &addressmap_table(void);
virtaddress_table_t &virtaddress_table(void);

// ADDRESS lower-cased.
std::string addressmap_lower(const char *address);
// ADDRESS for a log line about what this client does.
const char *addressmap_safe(const char *address);
// Removes the entry at IT, releasing the virtual-address record that
// pointed at it; returns the next entry.
addressmap_table_t::iterator addressmap_erase(addressmap_table_t::iterator it);
// Before KEY stops mapping to TARGET: when KEY is a virtual address or
// name, the record of TARGET forgets KEY (and goes once empty).
void addressmap_virtaddress_release(const std::string &key,
                                    const std::string &target);
