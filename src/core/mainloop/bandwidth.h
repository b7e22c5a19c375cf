// The process-wide bandwidth buckets and what they allow: how many bytes
// a connection may read or write in one event, charging what was moved,
// pausing connections whose bucket ran empty and waking them after the
// refill interval. (Initialising and adjusting the buckets and the write
// allowance are declared in core/mainloop/connection.h, where the loop and
// the options reach them.)
//
// A connection is rate-limited unless it is linked or, without
// CountPrivateBandwidth, its peer is local (unspecified, a local socket or
// an internal address). Relayed traffic (relay links without client
// traffic for 30 seconds, directory connections serving requests) also
// pays from the relayed bucket.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct connection_t;

// Extra room a prioritised handshake may write past an empty bucket.
inline constexpr int64_t HANDSHAKE_WRITE_ALLOWANCE = 4096;

// The bytes CONN may read in one event now (the read events keep this
// figure across their inner loop).
size_t connection_bucket_read_limit(connection_t *conn, time_t now);

// Whether CONN counts against the buckets / as relayed traffic at NOW.
bool connection_is_rate_limited(const connection_t *conn);
bool connection_counts_as_relayed_traffic(const connection_t *conn,
                                          time_t now);

// Refills the global buckets (at most once per coarse-clock step) and
// CONN's own bucket (open relay links, streams).
void connection_bucket_refill_single(connection_t *conn, uint32_t now_ts);

// Charges N_READ and N_WRITTEN bytes moved by CONN at NOW to the buckets,
// the process totals, the bandwidth histories and accounting.
void connection_buckets_decrement(connection_t *conn, time_t now,
                                  size_t n_read, size_t n_written);

// Stop reading (writing) CONN until the next refill, and schedule the
// event that re-enables blocked connections. IS_GLOBAL: a global bucket
// ran out (it changes nothing). A stream paused by its peer (XOFF) is left
// alone on the read side.
void connection_read_bw_exhausted(connection_t *conn, bool is_global);
void connection_write_bw_exhausted(connection_t *conn, bool is_global);
// Pause CONN when a bucket that applies to it is empty.
void connection_consider_empty_read_buckets(connection_t *conn);
void connection_consider_empty_write_buckets(connection_t *conn);

// Whether a directory server should refuse to answer a request of ATTEMPT
// bytes on CONN because the write buckets are low.
bool connection_dir_is_global_write_low(const connection_t *conn,
                                        size_t attempt);

// The relay OR connection whose handshake write the re-enable event just
// let ahead of the others (by global identifier; 0 for none), and
// forgetting it. The write handler gives it a small allowance even when
// the buckets are empty.
uint64_t connection_bucket_prioritised_handshake_conn(void);
void connection_bucket_forget_prioritised_handshake_conn(void);

// Levels of the global buckets (read, write), for tests and reports.
int32_t connection_bucket_global_read_level(void);
int32_t connection_bucket_global_write_level(void);
int32_t connection_bucket_relayed_read_level(void);
int32_t connection_bucket_relayed_write_level(void);

// The coarse monotonic stamp the buckets refill from; tests swap it for a
// clock they move by hand (null restores the real one).
using bucket_clock_fn_t = uint32_t (*)(void);
void connection_bucket_set_clock(bucket_clock_fn_t fn);
uint32_t connection_bucket_now_stamp(void);

// Frees the re-enable event and forgets the schedule, the accounting
// stamp and the handshake preference (connection_free_all).
void connection_bucket_free_all(void);
