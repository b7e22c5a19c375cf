// The client address map: addresses that streams to one name are sent to
// another ("MapAddress" lines, the controller's MAPADDRESS, automatic
// mappings). Main thread only.
//
// So far only the mappings themselves are kept; nothing consults them yet.
//
// Not built yet: resolve failure counts are kept apart from the mappings
// (and are not listed or cleaned with them).
//
// Expiry values: 0 from the configuration, 1 never (controller and
// automatic mappings; 2 is stored as 1), otherwise the absolute time.
#pragma once

#include <cstdint>
#include <ctime>

struct entry_connection_t;
struct vek_addr_t;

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
// True when ADDRESS cannot be a destination (for a client when CLIENT):
// a name with a character other than a letter, digit, '-', '.' or '_'.
// Never for an IP literal, nor when AllowNonRFC953Hostnames (client) or
// ServerDNSAllowNonRFC953Hostnames (exit) is set.
bool address_is_invalid_destination(const char *address, int client);

// ---- What exits tell clients ----

// Answer lifetimes in two classes: 300 seconds for TTLs below 300, else
// 3600; the fuzzy form moves that by a uniform -240..240 seconds.
uint32_t clip_dns_ttl(uint32_t ttl);
uint32_t clip_dns_fuzzy_ttl(uint32_t ttl);
// Remembers that NAME resolved to VAL (through EXITNAME, may be null) for
// TTL seconds (1800 when negative, else clipped), when CONN's listener
// caches answers of that family. IP literals are not remembered.
void client_dns_set_addressmap(entry_connection_t *conn, const char *name,
                               const vek_addr_t *val, const char *exitname,
                               int ttl);
// The same for the reverse name ADDRESS answered with the host name V.
void client_dns_set_reverse_addressmap(entry_connection_t *conn,
                                       const char *address, const char *v,
                                       const char *exitname, int ttl);
// Counts one more failed resolve of ADDRESS (for 3 hours, at most 32767)
// and returns the count; or forgets the count.
int client_dns_incr_failures(const char *address);
void client_dns_clear_failures(const char *address);
// Frees the failure counts (exit).
void client_dns_free_all(void);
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
// moves the expiry of a TrackHostExits mapping to that many seconds from
// now.
bool addressmap_have_mapping(const char *address, int update_expiry);
// Drops the timed mappings that expired at NOW.
void addressmap_clean(time_t now);

// ---- placeholder: rewriting destinations through the map ----
// The source a rewrite reports when no mapping produced the ".exit" part.
inline constexpr addressmap_entry_source_t ADDRMAPSRC_NONE =
    addressmap_entry_source_t(5);
// Which mappings a rewrite may use: DNS answers that are IPv4 / IPv6
// literals, configured and controller mappings, automatic mappings,
// TrackHostExits bindings.
inline constexpr unsigned AMR_FLAG_USE_IPV4_DNS = 1u << 0;
inline constexpr unsigned AMR_FLAG_USE_IPV6_DNS = 1u << 1;
inline constexpr unsigned AMR_FLAG_USE_MAPADDRESS = 1u << 2;
inline constexpr unsigned AMR_FLAG_USE_AUTOMAP = 1u << 3;
inline constexpr unsigned AMR_FLAG_USE_TRACKEXIT = 1u << 4;
// Rewrites ADDRESS (a buffer of MAXLEN bytes) in place through the
// mappings FLAGS allow; *EXPIRES_OUT gets the earliest expiry of a timed
// mapping used (else the largest time), *EXIT_SOURCE_OUT the source of
// the mapping that added ".exit" (else ADDRMAPSRC_NONE). Both may be
// null. True when anything was rewritten.
bool addressmap_rewrite(char *address, size_t maxlen, unsigned flags,
                        time_t *expires_out,
                        addressmap_entry_source_t *exit_source_out);
// Answers the reverse lookup ADDRESS from the cache (IPv4 literals need
// AMR_FLAG_USE_IPV4_DNS, IPv6 ones AMR_FLAG_USE_IPV6_DNS). True on a hit.
bool addressmap_rewrite_reverse(char *address, size_t maxlen, unsigned flags,
                                time_t *expires_out);
// The virtual address of answer TYPE (4, 6, else a ".virtual" name)
// mapped to NAME (taken over), made if needed: a new string the caller
// frees, or null on failure.
char *addressmap_register_virtual_address(int type, char *name);
// Whether AutomapHostsSuffixes of OPTIONS covers ADDRESS.
bool addressmap_address_should_automap(const char *address,
                                       const or_options_t *options);
// Drops the TrackHostExits bindings to the exit EXITNAME.
void clear_trackexithost_mappings(const char *exitname);
