// Client and directory-request statistics by country: the counts behind
// the bridge, dirreq and entry statistics files. Main thread only.
//
// Not built yet: nothing is counted; the collectors arrive with the relay
// subsystem. The client history keeps only connecting clients, only while
// the DoS defences are on, and never ages them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct clientmap_entry_t;
struct vek_addr_t;

// The statistics intervals of the three collectors: *_init starts one at
// NOW, *_term stops the collector and forgets what it counted. Now: nothing
// is counted, so there is nothing to start or forget.
void geoip_dirreq_stats_init(time_t now);
void geoip_dirreq_stats_term(void);
void geoip_entry_stats_init(time_t now);
void geoip_entry_stats_term(void);
void geoip_bridge_stats_init(time_t now);
void geoip_bridge_stats_term(void);

// Frees the client history and the collected statistics at exit.
void geoip_stats_free_all(void);

// Statistics writers: each writes its file when its period ended at NOW
// and returns the time it next wants to write, or 0 when it has nothing
// to write. Now: nothing is collected, 0.
// Directory-request statistics ("dirreq-stats").
time_t geoip_dirreq_stats_write(time_t now);
// Entry statistics ("entry-stats").
time_t geoip_entry_stats_write(time_t now);

// Writes the bridge statistics when the period ended at NOW; returns the
// next write time. Now: nothing is collected; a day after NOW.
time_t geoip_bridge_stats_write(time_t now);
// The bridge-client line for controllers (a new string), or null when
// there is none. Now: nothing is collected, null.
char *geoip_get_bridge_stats_controller(time_t now);

// Client actions noted by geoip_note_client_seen.
inline constexpr int GEOIP_CLIENT_CONNECT = 0;

// Kinds and states of tracked directory requests.
inline constexpr int DIRREQ_DIRECT = 0;
inline constexpr int DIRREQ_TUNNELED = 1;
inline constexpr int DIRREQ_CIRC_QUEUE_FLUSHED = 3;
inline constexpr int DIRREQ_END_CELL_SENT = 1;
inline constexpr int DIRREQ_FLUSHING_DIR_CONN_BUFFER = 2;
inline constexpr int DIRREQ_CHANNEL_BUFFER_FLUSHED = 4;
// Advances the tracked directory request DIRREQ_ID of TYPE to STATE. Now:
// nothing is tracked.
void geoip_change_dirreq_state(uint64_t dirreq_id, int type, int state);
// ---- The client history ----------------------------------------------------
// One entry (clientmap_entry_t, clientmap_entry_st.h) per client address,
// transport and action, holding the DoS state of the address; freed at
// exit.

// A client at ADDR (through TRANSPORT_NAME, may be null) was seen at NOW
// doing ACTION (0: connected): its entry is created on first sight (with
// its DoS state) and its time noted.
void geoip_note_client_seen(int action, const vek_addr_t *addr,
                            const char *transport_name, time_t now);

// Bytes held by the client history. Now: nothing is kept; 0.
size_t geoip_client_cache_total_allocation(void);
// Removes client-history entries unseen for long (judged at NOW) until at
// least MIN_REMOVE_BYTES are freed; the bytes freed. Now: 0.
size_t geoip_client_cache_handle_oom(time_t now, size_t min_remove_bytes);
// The entry of ADDR, TRANSPORT_NAME (null matches only null) and ACTION,
// or null. Borrowed; valid until the entry is freed.
clientmap_entry_t *geoip_lookup_client(const vek_addr_t *addr,
                                       const char *transport_name,
                                       int action);
// Whether ENTRY is for exactly ADDR.
bool geoip_client_entry_matches_addr(const clientmap_entry_t *entry,
                                     const vek_addr_t *addr);

// The extra-info document's bridge statistics block for NOW (a new
// string), or null. Now: nothing is counted, so null.
char *geoip_get_bridge_stats_extrainfo(time_t now);
