// Measured bandwidths on an authority: the bandwidth file a scanner
// writes (V3BandwidthsFile), the cache of measured values per relay that
// survives from vote to vote, and the bandwidth of a relay that the flag
// thresholds and the vote may believe. The module owns the cache. Main
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct routerinfo_t;
struct smartlist_t;

// How long a bandwidth file and the values it gave stay usable.
inline constexpr time_t MAX_MEASUREMENT_AGE = 3 * 24 * 60 * 60;
// The most bandwidth-file header lines a vote carries.
inline constexpr int MAX_BW_FILE_HEADER_COUNT_IN_VOTE = 50;

// Reads the bandwidth file FROM_FILE: every good relay line refreshes the
// cache. With ROUTERSTATUSES (vote_routerstatus_t entries, sorted here by
// identity) the entries of measured relays get their value; with
// BW_FILE_HEADERS the header strings are appended (new strings, at most
// 50, "timestamp=..." first); with DIGEST_OUT (32 bytes) the SHA-256 of
// every byte read is stored, also on failure. 0, or -1 (logged) when the
// file is missing, empty, or its time is bad or stale.
int dirserv_read_measured_bandwidths(const char *from_file,
                                     smartlist_t *routerstatuses,
                                     smartlist_t *bw_file_headers,
                                     uint8_t *digest_out);
// As above, from the file's bytes TEXT of LEN (may hold NULs), judged at
// NOW.
int dirserv_read_measured_bandwidths_from_text(const char *text, size_t len,
                                               time_t now,
                                               smartlist_t *routerstatuses,
                                               smartlist_t *bw_file_headers,
                                               uint8_t *digest_out);

// Counts the descriptors of ROUTERS (routerinfo_t) with a cached value.
void dirserv_count_measured_bws(const smartlist_t *routers);
// The count of the last dirserv_count_measured_bws.
int dirserv_get_last_n_measured_bws(void);
// Whether the cache holds a value for IDENTITY (20 bytes).
bool dirserv_has_measured_bw(const char *identity);
// 1 when the cache holds a value for IDENTITY, with the value in
// kilobytes per second in *BW_KB_OUT and its file's time in *AS_OF_OUT
// (either may be null); else 0.
int dirserv_query_measured_bw_cache_kb(const char *identity,
                                       int64_t *bw_kb_out, time_t *as_of_out);
// Adds or refreshes the cached value BW_KB of IDENTITY from a file of time
// AS_OF (an older file never replaces a newer value).
void dirserv_cache_measured_bw(const char *identity, int64_t bw_kb,
                               time_t as_of);
// Drops the values that were older than MAX_MEASUREMENT_AGE at NOW.
void dirserv_expire_measured_bw_cache(time_t now);
int dirserv_get_measured_bw_cache_size(void);
void dirserv_clear_measured_bw_cache(void);

// The bandwidth of RI (required) the flag thresholds believe, in
// kilobytes per second: its measured value; 0 when more relays than
// MinMeasuredBWsForAuthToIgnoreAdvertised are measured; else its
// advertised bandwidth (capped) / 1000.
uint32_t dirserv_get_credible_bandwidth_kb(const routerinfo_t *ri);
// The measured value of RI when cached, else its advertised bandwidth /
// 1000; 0 for a null RI.
uint32_t dirserv_get_bandwidth_for_router_kb(const routerinfo_t *ri);
