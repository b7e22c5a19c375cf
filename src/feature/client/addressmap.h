// The client address map: what a stream's destination is rewritten to
// before it leaves the client. One table holds mappings from five
// sources: "MapAddress" lines, the controller's MAPADDRESS, automatic
// mappings of names to virtual addresses (AutomapHostsOnResolve), exits
// remembered for TrackHostExits, and answers learned from exits (the
// client DNS cache). Each entry also counts the failed resolves of its
// key. A second table maps each automapped name back to the virtual
// addresses handed out for it. Main thread only.
//
// Keys are kept lower-case and looked up ignoring case. Expiry values: 0
// from the configuration, 1 never (controller and automatic mappings; 2
// asks for "never" but stays temporary when registering and is stored as
// 1), otherwise the absolute time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct entry_connection_t;
struct or_options_t;
struct smartlist_t;
struct vek_addr_t;

// Where a mapping came from.
enum addressmap_entry_source_t {
  ADDRMAPSRC_CONTROLLER = 0,
  ADDRMAPSRC_AUTOMAP = 1,
  ADDRMAPSRC_CONFIG = 2,
  ADDRMAPSRC_TRACKEXIT = 3,
  ADDRMAPSRC_DNS = 4,
  // Only as a result: no mapping gave it.
  ADDRMAPSRC_NONE = 5,
};

// Which mappings addressmap_rewrite may use.
inline constexpr unsigned AMR_FLAG_USE_IPV4_DNS = 1u << 0;
inline constexpr unsigned AMR_FLAG_USE_IPV6_DNS = 1u << 1;
inline constexpr unsigned AMR_FLAG_USE_MAPADDRESS = 1u << 2;  // config, ctrl
inline constexpr unsigned AMR_FLAG_USE_AUTOMAP = 1u << 3;
inline constexpr unsigned AMR_FLAG_USE_TRACKEXIT = 1u << 4;

// Creates the tables (start-up); freeing them drops every mapping (exit).
void addressmap_init(void);
void addressmap_free_all(void);

// ---- Registering and rewriting ----

// Adds or replaces the mapping of ADDRESS to NEW_ADDRESS (taken over; may
// be null), expiring at EXPIRES (see above), and tells controllers
// (STREAM_ID: the stream that learned it, or 0). WILDCARD_ADDR: ADDRESS
// stands for itself and every sub-domain; WILDCARD_NEW_ADDR (only with
// WILDCARD_ADDR): a sub-domain keeps its prefix in front of the target.
// A null NEW_ADDRESS, or one equal to ADDRESS (any case) with the same
// wildcard flags, removes the mapping. A temporary mapping (EXPIRES 2 or
// more) never replaces one that exists.
void addressmap_register(const char *address, char *new_address,
                         time_t expires, addressmap_entry_source_t source,
                         int wildcard_addr, int wildcard_new_addr,
                         unsigned long stream_id);
// Rewrites ADDRESS (a buffer of MAXLEN bytes) in place through the
// mappings FLAGS (AMR_FLAG_*) allow, following chains for at most 16
// steps. *EXPIRES_OUT (may be null) gets the earliest expiry of the
// mappings used (the largest time value when none expires);
// *EXIT_SOURCE_OUT (may be null) the source of the mapping that first
// produced a ".exit" name, else ADDRMAPSRC_NONE. True when anything
// changed.
bool addressmap_rewrite(char *address, size_t maxlen, unsigned flags,
                        time_t *expires_out,
                        addressmap_entry_source_t *exit_source_out);
// Rewrites the reverse-lookup ADDRESS (buffer of MAXLEN bytes) to the host
// name the client DNS cache holds for it. IPv4 literals need
// AMR_FLAG_USE_IPV4_DNS and IPv6 literals AMR_FLAG_USE_IPV6_DNS in FLAGS.
// *EXPIRES_OUT (may be null) as above. True on a hit.
bool addressmap_rewrite_reverse(char *address, size_t maxlen, unsigned flags,
                                time_t *expires_out);
// True when ADDRESS (any case) has an entry. A non-zero UPDATE_EXPIRY
// moves the expiry of a TrackHostExits mapping to that many seconds from
// now.
bool addressmap_have_mapping(const char *address, int update_expiry);

// ---- Automatic mappings to virtual addresses ----

// True when AutomapHostsSuffixes of OPTIONS covers ADDRESS: one of its
// suffixes is "." or ends ADDRESS (any case).
bool addressmap_address_should_automap(const char *address,
                                       const or_options_t *options);
// The virtual address of TYPE (4 IPv4, 6 IPv6 in brackets, 0 a ".virtual"
// name) mapped to NAME (taken over), made and registered when missing.
// A new string the caller frees, or null (the range is exhausted, or an
// unknown TYPE).
char *addressmap_register_virtual_address(int type, char *name);
// True for a name ending in ".virtual" (any case) or an address inside the
// virtual network of its family.
bool address_is_in_virtual_range(const char *address);
// Checks the virtual address network TEXT of FAMILY (AF_INET or
// AF_INET6): an address and a prefix of at least 16 bits (IPv4) or 104
// bits (IPv6). Unless VALIDATE_ONLY, it becomes the family's range. 0, or
// -1 with a new *MSG (when MSG is not null).
int parse_virtual_addr_network(const char *text, int family,
                               int validate_only, char **msg);
// Draws virtual addresses from FN instead of the strong generator (tests;
// null restores the generator).
using addressmap_rand_fn = void (*)(char *out, size_t n);
void addressmap_set_rand_fn(addressmap_rand_fn fn);

// ---- What exits tell clients ----

// True when ADDRESS cannot be a destination (for a client when CLIENT):
// a name with a character other than a letter, digit, '-', '.' or '_'.
// Never for an IP literal, nor when AllowNonRFC953Hostnames (client) or
// ServerDNSAllowNonRFC953Hostnames (exit) is set.
bool address_is_invalid_destination(const char *address, int client);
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
// The same for the reverse-lookup name ADDRESS answered with the host
// name V, kept under "REVERSE[ADDRESS]".
void client_dns_set_reverse_addressmap(entry_connection_t *conn,
                                       const char *address, const char *v,
                                       const char *exitname, int ttl);
// Counts one more failed resolve of ADDRESS and returns the count (at
// most 32767); a count without a mapping is kept for 3 hours. Clearing
// sets the count back to 0.
int client_dns_incr_failures(const char *address);
void client_dns_clear_failures(const char *address);

// ---- Listing and removal ----

// For every entry whose expiry lies in [MIN_EXPIRES, MAX_EXPIRES]: with a
// null LIST, removes it; otherwise appends to LIST (new strings) the line
// "FROM TO" of each entry with a target ("*." before wildcard names), with
// WANT_EXPIRY followed by " NEVER" or the quoted expiry time.
void addressmap_get_mappings(smartlist_t *list, time_t min_expires,
                             time_t max_expires, int want_expiry);
// Removes the mappings from the configuration (before it is applied
// again).
void addressmap_clear_configured(void);
// Removes every mapping that expires at a time (DNS answers, tracked
// exits, failure counts): NEWNYM and CLEARDNSCACHE.
void addressmap_clear_transient(void);
// Removes the timed mappings expired at NOW.
void addressmap_clean(time_t now);
// Removes the TrackHostExits mappings that go through the exit EXITNAME.
void clear_trackexithost_mappings(const char *exitname);
// After an options change: with a non-empty ExitNodes or a non-empty
// ExcludeNodes/ExcludeExitNodes, removes the TrackHostExits mappings whose
// "<relay>.exit" the options no longer allow (relay unknown, not in
// ExitNodes, excluded, or the name no longer tracked).
void addressmap_clear_excluded_trackexithosts(const or_options_t *options);
// After an options change: removes every automatic mapping unless
// AutomapHostsOnResolve is on, its name still matches
// AutomapHostsSuffixes and its virtual address is still in range.
void addressmap_clear_invalid_automaps(const or_options_t *options);
