// The process-wide bandwidth buckets: each read or write event moves a
// share of what the buckets hold, what was moved is charged to them and
// to the statistics, and connections that find a bucket empty pause until
// the re-enable event runs after the refill interval.
#include "core/mainloop/bandwidth.h"

#include <event2/event.h>
#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "core/or/channel/connection_or.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/channel/or_connection_st.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/dirauth_options.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/nodelist.h"
#include "feature/relay/routermode.h"
#include "feature/stats/bwhist.h"
#include "feature/stats/connstats.h"
#include "feature/stats/rephist.h"
#include "feature/control/control_connection.h"
#include "feature/control/control_logmsg.h"
#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/evloop/token_bucket.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Unit sizes of a share: a relay payload, and an OR cell on the wire with
// narrow or wide circuit ids.
constexpr int RELAY_PAYLOAD_UNIT = 498;
// The share sizes in bucket_share are whole multiples of this unit, so normally an event moves
// complete cells and not a fraction of one.
constexpr int CELL_UNIT_NARROW = 512;
constexpr int CELL_UNIT_WIDE = 514;
// What a connection that is not rate-limited may read in one event.
constexpr size_t UNLIMITED_LOCAL_READ = 16384;
// A relay link without client traffic for this long counts as relayed.
constexpr time_t CLIENT_IDLE_TIME_FOR_RELAYED = 30;

// Its read and write levels are separate. Bytes are charged after they have moved, so code that
// uses a level tests for <= 0 or clamps it, and doesn't expect it to stop at exactly zero.
token_bucket_rw_t global_bucket;          // all rate-limited traffic
// Relayed traffic is charged here as well as to global_bucket, not instead of it, so the emptier
// of the two decides what it may move.
token_bucket_rw_t global_relayed_bucket;  // traffic relayed for others
// Shared by both global buckets: they are refilled together, and only when the clock stamp differs
// from this one, however many connections ask within the same step.
uint32_t last_refilled_global_stamp = 0;
uint64_t total_bytes_read = 0;
uint64_t total_bytes_written = 0;

mainloop_event_t *reenable_blocked_connections_ev = nullptr;
// True from the scheduling of the event until its callback ends. It keeps a crowd of connections
// that run dry together from scheduling the event again and again.
bool reenable_blocked_connections_is_scheduled = false;
timeval reenable_blocked_connections_delay = {0, 0};
// Last second at which a write emptied a global write bucket.
time_t write_buckets_last_empty_at = -100;
// Last second at which bytes were added to accounting; 0 for none yet.
time_t last_recorded_accounting_at = 0;
// Where the next handshake preference search starts in the array.
int read_pick_position = 0;
// One past the array index of the last connection picked for writing. The callback sets it back to
// 0 when the array has become shorter than that.
int write_pick_position = 0;
// 0 can stand for none because new_record in connection.cc hands out identifiers from 1 upwards.
uint64_t prioritised_handshake_conn_id = 0;

bucket_clock_fn_t bucket_clock = nullptr;

// Configured rates are 64 bits wide but bucket levels are read as int32_t. A rate of 5000000000
// therefore becomes 2147483647.
uint32_t clamp_rate(uint64_t v) {
  return v > INT32_MAX ? uint32_t(INT32_MAX) : uint32_t(v);
}

struct rates_t {
  uint32_t rate, burst, relayed_rate, relayed_burst;
};

// Relayed traffic has its own limits when RelayBandwidthRate is set.
rates_t rates_of(const or_options_t *options) {
  rates_t r;
  r.rate = clamp_rate(options->BandwidthRate);
  r.burst = clamp_rate(options->BandwidthBurst);
  // The rate alone decides: with RelayBandwidthRate at 0 a configured RelayBandwidthBurst is
  // ignored too, and the relayed bucket gets the same rate and burst as the global one.
  const bool relayed_own = options->RelayBandwidthRate != 0;
  r.relayed_rate =
      relayed_own ? clamp_rate(options->RelayBandwidthRate) : r.rate;
  r.relayed_burst =
      relayed_own ? clamp_rate(options->RelayBandwidthBurst) : r.burst;
  return r;
}

// A link's own bucket is consulted, refilled and charged only once it is open. During the
// handshake only the global buckets limit it.
bool is_open_or_conn(const connection_t *conn) {
  return conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_OPEN;
}

// CONN must be an OR connection, since the cast relies on it. Callers check the type first.
int cell_unit(const connection_t *conn) {
  return CONST_TO_OR_CONN(conn)->wide_circ_ids ? CELL_UNIT_WIDE
                                               : CELL_UNIT_NARROW;
}

// How much of a bucket holding GLOBAL one event may take: one eighth,
// in whole units of BASE, at least 4 units (2 without PRIORITY) and, when
// CAPPED, at most 32 (16 without PRIORITY); never more than GLOBAL nor
// CONN_LIMIT (negative: none).
size_t bucket_share(int base, bool priority, bool capped, int64_t global,
                    int64_t conn_limit) {
  // With base 514 and priority the bounds are 2056 and 16448. A level of 100000 gives 12500, cut
  // to 24 whole cells or 12336; 1000000 gives more than the cap and so 16448; 10000 gives 1028,
  // raised to 2056.
  const int64_t high = (priority ? 32 : 16) * int64_t(base);
  const int64_t low = (priority ? 4 : 2) * int64_t(base);
  int64_t at_most = global / 8;
  at_most -= at_most % base;
  if (capped && at_most > high)
    at_most = high;
  else if (at_most < low)
    at_most = low;
  // Raising the share to the lower bound can exceed what the bucket holds, so it is cut again
  // here: a level of 1000 yields 1000, not 2056, and a negative level yields 0. The result may
  // then be a partial cell.
  at_most = std::min(at_most, std::max<int64_t>(global, 0));
  if (conn_limit >= 0) at_most = std::min(at_most, conn_limit);
  return size_t(std::max<int64_t>(at_most, 0));
}

// A bucket level as a per-connection limit (negative counts as 0).
int64_t as_limit(int32_t level) { return std::max<int32_t>(level, 0); }

// A message about a control connection is logged with control logging off, so that announcing its
// pause doesn't produce further events for controllers. The disable and enable calls must stay
// paired.
void log_pause(const connection_t *conn, const char *msg) {
  if (conn->type == CONN_TYPE_CONTROL) disable_control_logging();
  log_debug(LD_NET, "%s", msg);
  if (conn->type == CONN_TYPE_CONTROL) enable_control_logging();
}

void reenable_blocked_connections_cb(mainloop_event_t *, void *);

// May run again with new options: an existing event is kept and only the delay is computed anew.
void reenable_blocked_connection_init(const or_options_t *options) {
  if (!reenable_blocked_connections_ev) {
    reenable_blocked_connections_ev =
        mainloop_event_new(reenable_blocked_connections_cb, nullptr);
    reenable_blocked_connections_is_scheduled = false;
  }
  // The interval is in milliseconds and is split for timeval: 1500 becomes 1 second and 500000
  // microseconds.
  const int msec = options->TokenBucketRefillInterval;
  reenable_blocked_connections_delay.tv_sec = msec / 1000;
  reenable_blocked_connections_delay.tv_usec = (msec % 1000) * 1000;
}

// The first connection to block starts the timer and later ones join that same run, so none of
// them waits a full interval counted from its own pause.
void reenable_blocked_connection_schedule(void) {
  if (reenable_blocked_connections_is_scheduled) return;
  // Reached when a connection blocks before connection_bucket_init ran. The event is created on
  // the spot, since a paused connection would otherwise have nothing to wake it.
  if (BUG(reenable_blocked_connections_ev == nullptr))
    reenable_blocked_connection_init(get_options());
  mainloop_event_schedule(reenable_blocked_connections_ev,
                          &reenable_blocked_connections_delay);
  reenable_blocked_connections_is_scheduled = true;
}

// An OR connection in the middle of its link handshake that the
// re-enable event may let read (write) ahead of the others.
bool is_read_candidate(connection_t *conn) {
  // The callback activates read_event directly, so it must exist. A connection marked for close
  // would waste the turn.
  return conn->type == CONN_TYPE_OR && !conn->marked_for_close &&
         conn->read_event &&
         (conn->state == OR_CONN_STATE_VERSIONS_WAIT ||
          conn->state == OR_CONN_STATE_OR_HANDSHAKING_V3);
}

// Narrower than the read test: there must be bytes waiting in the outbuf, or the single write turn
// would go to a link with nothing to send.
bool is_write_candidate(connection_t *conn) {
  return conn->type == CONN_TYPE_OR && !conn->marked_for_close &&
         conn->write_event &&
         conn->state == OR_CONN_STATE_OR_HANDSHAKING_V3 &&
         connection_wants_to_flush(conn);
}

// The first candidate at or after POSITION, else the first before it.
struct candidate_pick_t {
  connection_t *at_or_after = nullptr;
  connection_t *before = nullptr;
  // Relies on being offered connections in rising index order. With position 5 and candidates at
  // 2, 7 and 9 it picks 7; the next search starts at 8 and picks 9, and the one after starts at 10
  // and wraps round to 2.
  void offer(connection_t *conn, int idx, int position) {
    if (idx >= position) {
      if (!at_or_after) at_or_after = conn;
    } else if (!before) {
      before = conn;
    }
  }
  connection_t *chosen() const { return at_or_after ? at_or_after : before; }
};

// The type is tested first because only stream records can be cast to an edge connection and have
// this field.
bool stopped_by_xoff(connection_t *conn) {
  return conn_type_is_stream(conn->type) && TO_EDGE_CONN(conn)->xoff_received;
}

// Restarts every connection paused on a bucket. On a public relay one
// handshaking link is read and one written at once, taking turns across
// the array, so handshakes progress while the buckets are busy.
void reenable_blocked_connections_cb(mainloop_event_t *, void *) {
  const bool public_relay = public_server_mode(get_options());
  // A preference from the previous run that was never used must not carry over to this one.
  prioritised_handshake_conn_id = 0;
  smartlist_t *conns = get_connection_array();
  const int n = smartlist_len(conns);
  if (read_pick_position >= n) read_pick_position = 0;
  if (write_pick_position >= n) write_pick_position = 0;
  candidate_pick_t read_pick, write_pick;
  for (int idx = 0; idx < n; ++idx) {
    auto *conn = static_cast<connection_t *>(smartlist_get(conns, idx));
    if (conn->read_blocked_on_bucket) {
      // A stream its peer has stopped stays stopped, because a refill is no reason to resume it.
      // Its bucket flag is still cleared below, so only the XOFF holds it from then on.
      if (!stopped_by_xoff(conn)) connection_start_reading(conn);
      if (public_relay && is_read_candidate(conn))
        read_pick.offer(conn, idx, read_pick_position);
      conn->read_blocked_on_bucket = 0;
    }
    if (conn->write_blocked_on_bucket) {
      connection_start_writing(conn);
      conn->write_blocked_on_bucket = 0;
      if (public_relay && is_write_candidate(conn))
        write_pick.offer(conn, idx, write_pick_position);
    }
  }
  // The candidate is tested again because the rest of the loop has started other connections since
  // it was offered, and its state must still fit when its event is fired.
  if (connection_t *conn = write_pick.chosen();
      conn && is_write_candidate(conn)) {
    // Recorded so that the write handler can recognise this link and grant it the small allowance
    // past an empty bucket. The read pick below gets no such mark.
    prioritised_handshake_conn_id = conn->global_identifier;
    // event_active queues the callback without waiting for the socket to become ready, which puts
    // this link ahead of those that were merely restarted.
    event_active(conn->write_event, EV_WRITE, 1);
    write_pick_position = conn->conn_array_index + 1;
  }
  if (connection_t *conn = read_pick.chosen();
      conn && is_read_candidate(conn)) {
    event_active(conn->read_event, EV_READ, 1);
    read_pick_position = conn->conn_array_index + 1;
  }
  // From here on the next connection that runs dry can schedule another run.
  reenable_blocked_connections_is_scheduled = false;
}

}  // namespace

void connection_bucket_init(const or_options_t *options) {
  const rates_t r = rates_of(options);
  // One stamp serves both buckets and last_refilled_global_stamp, so the first refill counts from
  // the same moment for all three.
  const uint32_t now = connection_bucket_now_stamp();
  token_bucket_rw_init(&global_bucket, r.rate, r.burst, now);
  token_bucket_rw_init(&global_relayed_bucket, r.relayed_rate,
                       r.relayed_burst, now);
  last_refilled_global_stamp = now;
  reenable_blocked_connection_init(options);
}

// Changes the limits of the existing buckets without a new start stamp. The re-enable delay isn't
// touched here; it is set by reenable_blocked_connection_init.
void connection_bucket_adjust(const or_options_t *options) {
  const rates_t r = rates_of(options);
  token_bucket_rw_adjust(&global_bucket, r.rate, r.burst);
  token_bucket_rw_adjust(&global_relayed_bucket, r.relayed_rate,
                         r.relayed_burst);
}

// The byte totals and a swapped clock survive this call. The totals have their own reset function.
void connection_bucket_free_all(void) {
  mainloop_event_free(reenable_blocked_connections_ev);
  reenable_blocked_connections_is_scheduled = false;
  reenable_blocked_connections_delay = {0, 0};
  last_recorded_accounting_at = 0;
  // Far enough in the past that connection_dir_is_global_write_low sees no recent exhaustion even
  // when the clock reads 0.
  write_buckets_last_empty_at = -100;
  read_pick_position = write_pick_position = 0;
  prioritised_handshake_conn_id = 0;
  global_bucket = {};
  global_relayed_bucket = {};
  last_refilled_global_stamp = 0;
}

uint64_t get_bytes_read(void) { return total_bytes_read; }
uint64_t get_bytes_written(void) { return total_bytes_written; }

void stats_increment_bytes_read_and_written(uint64_t r, uint64_t w) {
  total_bytes_read += r;
  total_bytes_written += w;
}

void reset_bytes_read_and_written(void) {
  total_bytes_read = 0;
  total_bytes_written = 0;
}

void connection_bucket_set_clock(bucket_clock_fn_t fn) { bucket_clock = fn; }

// Stamps given to connection_bucket_refill_single should come from here, as they are compared with
// the one taken at initialisation.
uint32_t connection_bucket_now_stamp(void) {
  return bucket_clock ? bucket_clock() : monotime_coarse_get_stamp();
}

int32_t connection_bucket_global_read_level(void) {
  return token_bucket_rw_get_read(&global_bucket);
}
int32_t connection_bucket_global_write_level(void) {
  return token_bucket_rw_get_write(&global_bucket);
}
int32_t connection_bucket_relayed_read_level(void) {
  return token_bucket_rw_get_read(&global_relayed_bucket);
}
int32_t connection_bucket_relayed_write_level(void) {
  return token_bucket_rw_get_write(&global_relayed_bucket);
}

uint64_t connection_bucket_prioritised_handshake_conn(void) {
  return prioritised_handshake_conn_id;
}
void connection_bucket_forget_prioritised_handshake_conn(void) {
  prioritised_handshake_conn_id = 0;
}

bool connection_is_rate_limited(const connection_t *conn) {
  // Comes before the option test, so linked connections, which have no socket of their own, stay
  // exempt even with CountPrivateBandwidth set.
  if (conn->linked) return false;
  // rate_limit_as_remote is set by or_connection_new on extended OR connections, whose
  // local-looking address would otherwise exempt them.
  if (get_options()->CountPrivateBandwidth || conn->rate_limit_as_remote)
    return true;
  const vek_addr_t *addr = &conn->addr;
  return !(vek_addr_family(addr) == AF_UNSPEC ||
           vek_addr_family(addr) == AF_UNIX || vek_addr_is_internal(addr, 0));
}

bool connection_counts_as_relayed_traffic(const connection_t *conn,
                                          time_t now) {
  // With the last client use at 1000 the link still counts as client traffic at 1030 and becomes
  // relayed at 1031.
  if (conn->type == CONN_TYPE_OR &&
      connection_or_client_used(CONST_TO_OR_CONN(conn)) +
              CLIENT_IDLE_TIME_FOR_RELAYED <
          now)
    return true;
  return conn->type == CONN_TYPE_DIR && conn->purpose == DIR_PURPOSE_SERVER;
}

size_t connection_bucket_read_limit(connection_t *conn, time_t now) {
  int base = RELAY_PAYLOAD_UNIT;
  const bool priority = conn->type != CONN_TYPE_DIR;
  int64_t conn_limit = -1;
  int64_t global = token_bucket_rw_get_read(&global_bucket);
  // Noted before the exemptions below, so even a connection that isn't rate-limited reports an
  // empty global bucket.
  if (global <= 0) rep_hist_note_overload(OVERLOAD_READ);
  if (conn->type == CONN_TYPE_OR) {
    base = cell_unit(conn);
    if (conn->state == OR_CONN_STATE_OPEN)
      conn_limit = as_limit(token_bucket_rw_get_read(&TO_OR_CONN(conn)->bucket));
  }
  if (conn_type_is_stream(conn->type)) {
    conn_limit = as_limit(token_bucket_rw_get_read(&TO_EDGE_CONN(conn)->bucket));
    // A client stream is limited by its own bucket alone; an exit stream
    // shares the global bucket whatever its address.
    if (conn->type == CONN_TYPE_AP) return size_t(conn_limit);
    return bucket_share(base, priority, true, global, conn_limit);
  }
  // An open relay link to a local peer is still held to its own bucket. Connections without such a
  // limit get the fixed 16384 bytes.
  if (!connection_is_rate_limited(conn))
    return conn_limit >= 0 ? size_t(conn_limit) : UNLIMITED_LOCAL_READ;
  if (connection_counts_as_relayed_traffic(conn, now))
    global = std::min<int64_t>(global,
                               token_bucket_rw_get_read(&global_relayed_bucket));
  return bucket_share(base, priority, true, global, conn_limit);
}

namespace {

// The write allowance of CONN at NOW; CAPPED: at most the 32-cell share of
// one event.
size_t write_limit(const connection_t *conn, time_t now, bool capped) {
  // Starts from what is queued, so the allowance is never more than there is to write, and an
  // empty outbuf gives 0.
  int64_t conn_limit = int64_t(connection_get_outbuf_len(conn));
  if (token_bucket_rw_get_write(&global_bucket) <= 0)
    rep_hist_note_overload(OVERLOAD_WRITE);
  if (!connection_is_rate_limited(conn)) return size_t(conn_limit);
  int base = RELAY_PAYLOAD_UNIT;
  if (conn->type == CONN_TYPE_OR) {
    if (conn->state == OR_CONN_STATE_OPEN)
      conn_limit = std::min(
          conn_limit,
          as_limit(token_bucket_rw_get_write(&CONST_TO_OR_CONN(conn)->bucket)));
    base = cell_unit(conn);
  }
  int64_t global = token_bucket_rw_get_write(&global_bucket);
  if (connection_counts_as_relayed_traffic(conn, now))
    global = std::min<int64_t>(
        global, token_bucket_rw_get_write(&global_relayed_bucket));
  // Directory connections get the smaller share: at most 16 units or 7968 bytes in one capped
  // event, where others with the same unit may write 15936.
  return bucket_share(base, conn->type != CONN_TYPE_DIR, capped, global,
                      conn_limit);
}

}  // namespace

size_t connection_bucket_write_limit(const connection_t *conn, time_t now) {
  return write_limit(conn, now, true);
}

size_t connection_bucket_batch_write_limit(const connection_t *conn,
                                           time_t now) {
  // Without the cap a full bucket allows far more: at a level of 1000000 and 514-byte cells it is
  // 243 cells or 124902 bytes, if that much is queued, against 16448 with the cap.
  return write_limit(conn, now, false);
}

void connection_bucket_refill_single(connection_t *conn, uint32_t now_ts) {
  // Any difference triggers the refill, not only a larger stamp.
  if (now_ts != last_refilled_global_stamp) {
    token_bucket_rw_refill(&global_bucket, now_ts);
    token_bucket_rw_refill(&global_relayed_bucket, now_ts);
    last_refilled_global_stamp = now_ts;
  }
  // Own buckets aren't covered by the shared stamp, so they are given now_ts on every call, even
  // when the global ones were already filled in this step.
  if (is_open_or_conn(conn))
    token_bucket_rw_refill(&TO_OR_CONN(conn)->bucket, now_ts);
  if (conn_type_is_stream(conn->type))
    token_bucket_rw_refill(&TO_EDGE_CONN(conn)->bucket, now_ts);
}

void connection_buckets_decrement(connection_t *conn, time_t now,
                                  size_t n_read, size_t n_written) {
  // The counts are converted to signed types further down, so an impossible one is logged and
  // replaced by 1. Each is judged separately, and a good count beside a bad one is kept.
  if (n_read >= size_t(INT_MAX) || n_written >= size_t(INT_MAX)) {
    log_err(LD_BUG,
            "Value out of range. num_read=%lu, num_written=%lu, connection "
            "type=%s, state=%s",
            static_cast<unsigned long>(n_read),
            static_cast<unsigned long>(n_written),
            conn_type_to_string(conn->type),
            conn_state_to_string(conn->type, conn->state));
    vek_assert_nonfatal_unreached();
    if (n_read >= size_t(INT_MAX)) n_read = 1;
    if (n_written >= size_t(INT_MAX)) n_written = 1;
  }
  // Done ahead of the rate-limit test, so directory answers are counted even when they travel over
  // a linked connection.
  if (conn->type == CONN_TYPE_DIR && conn->purpose == DIR_PURPOSE_SERVER) {
    if (n_read) bwhist_note_dir_bytes_read(n_read, now);
    if (n_written) bwhist_note_dir_bytes_written(n_written, now);
  }
  const bool limited = connection_is_rate_limited(conn);
  if (limited) {
    const bool ipv6 = conn->sock_family == AF_INET6;
    if (conn->type == CONN_TYPE_OR)
      conn_stats_note_or_conn_bytes(conn->global_identifier, n_read,
                                    n_written, now, ipv6);
    if (n_read) bwhist_note_bytes_read(n_read, now, ipv6);
    if (n_written) bwhist_note_bytes_written(n_written, now, ipv6);
    if (conn->type == CONN_TYPE_EXIT)
      rep_hist_note_exit_bytes(conn->port, n_written, n_read);
    stats_increment_bytes_read_and_written(n_read, n_written);
    if (accounting_is_enabled(get_options())) {
      // Seconds since the previous record: 7 for 1000 followed by 1007. It is 0 for the first
      // record and when the clock stood still or went back, so accounting never receives a
      // negative interval.
      const time_t since = last_recorded_accounting_at &&
                                   now > last_recorded_accounting_at
                               ? now - last_recorded_accounting_at
                               : 0;
      accounting_add_bytes(n_read, n_written, int(since));
      last_recorded_accounting_at = now;
    }
  }
  // Streams pay here even when exempt from rate limiting, because connection_bucket_read_limit
  // applies their bucket before it asks about exemption. Only the read side is charged.
  if (conn_type_is_stream(conn->type))
    token_bucket_rw_dec_read(&TO_EDGE_CONN(conn)->bucket, ssize_t(n_read));
  if (!limited) return;
  int flags = 0;
  if (connection_counts_as_relayed_traffic(conn, now))
    flags |= token_bucket_rw_dec(&global_relayed_bucket, ssize_t(n_read),
                                 ssize_t(n_written));
  flags |= token_bucket_rw_dec(&global_bucket, ssize_t(n_read),
                               ssize_t(n_written));
  // The flags of the relayed and the global bucket are combined, so either one running dry on the
  // write side sets the time. A link's own bucket below doesn't count.
  if (flags & 2) write_buckets_last_empty_at = now;
  if (is_open_or_conn(conn))
    token_bucket_rw_dec(&TO_OR_CONN(conn)->bucket, ssize_t(n_read),
                        ssize_t(n_written));
}

void connection_consider_empty_read_buckets(connection_t *conn) {
  const char *reason = nullptr;
  bool is_global = true;
  // Tested before the exemption, since a stream's own bucket binds it whatever its address. The
  // order of the later tests only decides which reason is logged.
  if (conn_type_is_stream(conn->type) &&
      token_bucket_rw_get_read(&TO_EDGE_CONN(conn)->bucket) <= 0) {
    reason = "edge connection read bucket exhausted. Pausing.";
    is_global = false;
  } else if (!connection_is_rate_limited(conn)) {
    return;
  } else if (token_bucket_rw_get_read(&global_bucket) <= 0) {
    reason = "global read bucket exhausted. Pausing.";
  } else if (connection_counts_as_relayed_traffic(conn, approx_time()) &&
             token_bucket_rw_get_read(&global_relayed_bucket) <= 0) {
    reason = "global relayed read bucket exhausted. Pausing.";
  } else if (is_open_or_conn(conn) &&
             token_bucket_rw_get_read(&TO_OR_CONN(conn)->bucket) <= 0) {
    reason = "connection read bucket exhausted. Pausing.";
    is_global = false;
  } else {
    return;
  }
  log_pause(conn, reason);
  connection_read_bw_exhausted(conn, is_global);
}

void connection_consider_empty_write_buckets(connection_t *conn) {
  const char *reason = nullptr;
  bool is_global = true;
  // Unlike the read side there is no stream test here: the write side of a stream's bucket is
  // never charged in this file.
  if (!connection_is_rate_limited(conn)) return;
  if (token_bucket_rw_get_write(&global_bucket) <= 0) {
    reason = "global write bucket exhausted. Pausing.";
  } else if (connection_counts_as_relayed_traffic(conn, approx_time()) &&
             token_bucket_rw_get_write(&global_relayed_bucket) <= 0) {
    reason = "global relayed write bucket exhausted. Pausing.";
  } else if (is_open_or_conn(conn) &&
             token_bucket_rw_get_write(&TO_OR_CONN(conn)->bucket) <= 0) {
    reason = "connection write bucket exhausted. Pausing.";
    is_global = false;
  } else {
    return;
  }
  log_pause(conn, reason);
  connection_write_bw_exhausted(conn, is_global);
}

void connection_read_bw_exhausted(connection_t *conn, bool) {
  // Neither the flag nor the event is set, so the re-enable event has nothing to undo for a stream
  // that its peer stopped.
  if (stopped_by_xoff(conn)) return;
  conn->read_blocked_on_bucket = 1;
  connection_stop_reading(conn);
  reenable_blocked_connection_schedule();
}

void connection_write_bw_exhausted(connection_t *conn, bool) {
  // The callback restarts only flagged connections, so stopping without setting this flag would
  // leave the connection paused. XOFF isn't considered because it concerns the reading side alone.
  conn->write_blocked_on_bucket = 1;
  connection_stop_writing(conn);
  reenable_blocked_connection_schedule();
}

bool connection_dir_is_global_write_low(const connection_t *conn,
                                        size_t attempt) {
  const or_options_t *options = get_options();
  // A directory authority answers regardless of load unless it is configured to refuse, and even
  // then it keeps answering addresses that probably belong to known relays.
  if (authdir_mode_v3(options)) {
    if (!dirauth_should_reject_requests_under_load()) return false;
    if (nodelist_probably_contains_address(&conn->addr)) return false;
  }
  if (!connection_is_rate_limited(conn)) return false;
  // The lower of the two levels is used whether or not CONN itself counts as relayed.
  const int64_t smaller =
      std::min(token_bucket_rw_get_write(&global_bucket),
               token_bucket_rw_get_write(&global_relayed_bucket));
  if (smaller < int64_t(attempt)) return true;
  // Refuses for the second in which a write bucket emptied and the one after: emptied at 100,
  // requests are refused at 100 and 101 and answered again at 102.
  return approx_time() - write_buckets_last_empty_at <= 1;
}
