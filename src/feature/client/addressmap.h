// The client address map: addresses that streams to one name are sent to
// another ("MapAddress" lines, the controller's MAPADDRESS, automatic
// mappings). Main thread only.
//
// So far only the mappings themselves are kept; nothing consults them yet.
#pragma once

#include <ctime>

// Where a mapping came from.
enum addressmap_entry_source_t {
  ADDRMAPSRC_CONTROLLER = 0,
  ADDRMAPSRC_AUTOMAP = 1,
  ADDRMAPSRC_TORRC = 2,
  ADDRMAPSRC_TRACKEXIT = 3,
  ADDRMAPSRC_DNS = 4,
};

// Adds or replaces the mapping of ADDRESS to NEW_ADDRESS (taken over),
// expiring at EXPIRES (0: never). The wildcard flags say that the names
// stand for whole domains ("*." dropped).
void addressmap_register(const char *address, char *new_address,
                         time_t expires, addressmap_entry_source_t source,
                         int wildcard_addr, int wildcard_new_addr,
                         unsigned long stream_id);
// Removes every mapping that came from the configuration.
void addressmap_clear_configured(void);
// True when ADDRESS cannot be a destination (for a client when CLIENT).
bool address_is_invalid_destination(const char *address, int client);
// The mapping of ADDRESS, or null (borrowed).
const char *addressmap_lookup_exact(const char *address);
// Checks the virtual address network TEXT of FAMILY (AF_INET or
// AF_INET6): an address and a prefix of at least 16 bits (IPv4) or 104
// bits (IPv6). Unless VALIDATE_ONLY, it becomes the family's range. 0, or
// -1 with a new *MSG (when MSG is not null).
int parse_virtual_addr_network(const char *text, int family,
                               int validate_only, char **msg);
// Frees every mapping (exit).
void addressmap_free_all(void);
