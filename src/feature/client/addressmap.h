// The client address map: addresses that streams to one name are sent to
// another ("MapAddress" lines, the controller's MAPADDRESS, automatic
// mappings). Main thread only.
//
// So far only the mappings themselves are kept; nothing consults them yet.
//
// Expiry values: 0 from the configuration, 1 never (controller and
// automatic mappings; 2 is stored as 1), otherwise the absolute time.
#pragma once

#include <ctime>

struct or_options_t;
struct vek_addr_t;

// Where a mapping came from.
enum addressmap_entry_source_t {
  ADDRMAPSRC_CONTROLLER = 0,
  ADDRMAPSRC_AUTOMAP = 1,
  ADDRMAPSRC_CONFIG = 2,
  ADDRMAPSRC_TRACKEXIT = 3,
  ADDRMAPSRC_DNS = 4,
};

// Adds or replaces the mapping of ADDRESS to NEW_ADDRESS (taken over),
// expiring at EXPIRES (see above). The wildcard flags say that the names
// stand for whole domains ("*." dropped). A null NEW_ADDRESS, or one equal
// to ADDRESS (any case) with the same wildcard flags, removes the mapping.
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
// Creates the map (start-up). The map exists from the start; nothing to
// do.
void addressmap_init(void);
// Frees every mapping (exit).
void addressmap_free_all(void);

// Drops every mapping that expires at a time (DNS answers, tracked exits):
// NEWNYM, CLEARDNSCACHE and reloads.
void addressmap_clear_transient(void);
// After an options change: with a non-empty ExitNodes or a non-empty
// ExcludeExitNodes_, drops the TrackHostExits mappings to "<relay>.exit"
// targets that OPTIONS no longer allow (relay unknown, not in ExitNodes,
// excluded, or the name no longer tracked).
void addressmap_clear_excluded_trackexithosts(const or_options_t *options);
// After an options change: drops every automatic mapping unless
// AutomapHostsOnResolve is on, its name ends in one of
// AutomapHostsSuffixes and its target is still in a virtual range.
void addressmap_clear_invalid_automaps(const or_options_t *options);
// True for a name ending in ".virtual" (any case) or an address inside the
// virtual network of its family.
bool address_is_in_virtual_range(const char *address);
// True when ADDRESS (any case) has a mapping. A non-zero UPDATE_EXPIRY
// keeps a timed mapping alive for at least that many seconds from now.
bool addressmap_have_mapping(const char *address, int update_expiry);
// Drops the timed mappings that expired at NOW.
void addressmap_clean(time_t now);

// ---- socks ----
struct entry_connection_t;
// The client DNS cache: remembers that NAME resolved to ADDRESS (or, for
// the reverse form, that the reverse-lookup NAME resolved to HOSTNAME)
// through EXITNAME (may be null) for TTL seconds, as CONN's listener
// allows. Now: nothing is cached.
void client_dns_set_addressmap(entry_connection_t *conn, const char *name,
                               const vek_addr_t *address,
                               const char *exitname, int ttl);
void client_dns_set_reverse_addressmap(entry_connection_t *conn,
                                       const char *name, const char *hostname,
                                       const char *exitname, int ttl);
