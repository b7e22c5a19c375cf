// Client and directory-request statistics by country: the history of
// client addresses a relay has seen (which also carries the per-address
// state of the DoS defences), the network-status requests and responses
// by country and outcome, and the "dirreq-stats", "entry-stats" and
// "bridge-stats" files and extra-info blocks built from them. Countries come
// from the GeoIP database (lib/geoip). Published counts are rounded up to
// multiples of 8 (download counts of 4). Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct clientmap_entry_t;
struct vek_addr_t;

// ---- The client history ----------------------------------------------------
// One entry (clientmap_entry_t, clientmap_entry_st.h) per client address,
// transport and action, holding the DoS state of the address; entries
// leave when the statistics that needed them are written, when memory runs
// short, and at exit.

// What a client was seen doing.
inline constexpr int GEOIP_CLIENT_CONNECT = 0;        // connected to us
inline constexpr int GEOIP_CLIENT_NETWORKSTATUS = 1;  // fetched a consensus

// A client at ADDR (through TRANSPORT_NAME, may be null) was seen at NOW
// doing ACTION. Connections are kept only while the DoS defences, entry
// statistics or bridge statistics need them; network-status fetches only
// while directory-request statistics run (not on a bridge authority), and
// they also count for the client's country.
void geoip_note_client_seen(int action, const vek_addr_t *addr,
                            const char *transport_name, time_t now);
// The entry of ADDR, TRANSPORT_NAME (null matches only null) and ACTION,
// or null. Borrowed; valid until the entry is freed.
clientmap_entry_t *geoip_lookup_client(const vek_addr_t *addr,
                                       const char *transport_name,
                                       int action);
// Whether ENTRY is for exactly ADDR.
bool geoip_client_entry_matches_addr(const clientmap_entry_t *entry,
                                     const vek_addr_t *addr);

// Bytes held by the client history.
size_t geoip_client_cache_total_allocation(void);
// Out of memory: removes clients unseen for a day, then for 750 seconds
// less each round (never those seen in the last 86400 - 95 * 750 seconds
// before NOW), until MIN_REMOVE_BYTES (not 0) are freed. The bytes freed.
size_t geoip_client_cache_handle_oom(time_t now, size_t min_remove_bytes);

// The clients of ACTION by country, in *COUNTRY_STR ("cc=N,...", largest
// first; null when there are none) and, when IPVER_STR is not null, by IP
// version in *IPVER_STR ("v4=N,v6=N"); new strings. 0, or -1 without any
// GeoIP data (nothing is returned then).
int geoip_get_client_history(int action, char **country_str,
                             char **ipver_str);
// Network-status requests by country ("cc=N,..."; a new string).
char *geoip_get_request_history(void);
// Clients by pluggable transport ("<OR>" for none; "name=N,..." sorted by
// name), or null when no client is known. A new string.
char *geoip_get_transport_history(void);

// ---- Directory requests ------------------------------------------------------

// Network-status response outcomes.
inline constexpr int GEOIP_SUCCESS = 0;
inline constexpr int GEOIP_REJECT_NOT_ENOUGH_SIGS = 1;
inline constexpr int GEOIP_REJECT_UNAVAILABLE = 2;
inline constexpr int GEOIP_REJECT_NOT_FOUND = 3;
inline constexpr int GEOIP_REJECT_NOT_MODIFIED = 4;
inline constexpr int GEOIP_REJECT_BUSY = 5;
inline constexpr int GEOIP_SERVED = 6;
inline constexpr int GEOIP_NS_RESPONSE_NUM = 7;

// Kinds of tracked directory requests.
inline constexpr int DIRREQ_DIRECT = 0;
inline constexpr int DIRREQ_TUNNELED = 1;
// Their states, which follow one another in order: a direct request is
// complete once its connection flushed, a tunnelled one once the channel
// flushed.
inline constexpr int DIRREQ_IS_FOR_NETWORK_STATUS = 0;
inline constexpr int DIRREQ_FLUSHING_DIR_CONN_BUFFER = 1;
inline constexpr int DIRREQ_END_CELL_SENT = 2;
inline constexpr int DIRREQ_CIRC_QUEUE_FLUSHED = 3;
inline constexpr int DIRREQ_CHANNEL_BUFFER_FLUSHED = 4;

// Counts one network-status response of outcome RESPONSE (below 7).
// Nothing while directory-request statistics are off.
void geoip_note_ns_response(int response);
// Starts tracking the request DIRREQ_ID of TYPE, ANSWER_SIZE bytes long
// (replacing a request of the same id and type, with a bug warning).
void geoip_start_dirreq(uint64_t dirreq_id, size_t answer_size, int type);
// Advances the tracked request DIRREQ_ID of TYPE to NEW_STATE when that is
// the state after its current one; anything else is ignored.
void geoip_change_dirreq_state(uint64_t dirreq_id, int type, int new_state);

// ---- Statistics files ----------------------------------------------------------
// Each collector runs from *_init (at NOW) to *_term; each writer returns
// the time of its next write, or 0 while its collector is off.

void geoip_dirreq_stats_init(time_t now);
void geoip_reset_dirreq_stats(time_t now);
void geoip_dirreq_stats_term(void);
// The "dirreq-stats" text at NOW (a new string), or null while off.
char *geoip_format_dirreq_stats(time_t now);
time_t geoip_dirreq_stats_write(time_t now);

void geoip_entry_stats_init(time_t now);
void geoip_reset_entry_stats(time_t now);
void geoip_entry_stats_term(void);
// The "entry-stats" text at NOW (a new string), or null while off.
char *geoip_format_entry_stats(time_t now);
time_t geoip_entry_stats_write(time_t now);

// Bridge statistics run while should_record_bridge_info (routermode.h)
// holds.
void geoip_bridge_stats_init(time_t now);
void geoip_bridge_stats_term(void);
// The "bridge-stats" text at NOW (a new string), or null while off or
// before the interval began.
char *geoip_format_bridge_stats(time_t now);
time_t geoip_bridge_stats_write(time_t now);
// The extra-info document's bridge statistics block for NOW (a new
// string): the last one written, else a recent "bridge-stats" file of a
// whole day; null otherwise.
char *geoip_get_bridge_stats_extrainfo(time_t now);
// The controller's bridge client summary (a new string).
char *geoip_get_bridge_stats_controller(time_t now);

// The heartbeat's client line at NOW (a new string), or null while bridge
// statistics are off.
char *format_client_stats_heartbeat(time_t now);

// Frees the client history and the collected statistics at exit.
void geoip_stats_free_all(void);
