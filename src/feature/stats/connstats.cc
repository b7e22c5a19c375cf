// Connection-direction statistics: bytes per OR connection within 10-second
// windows, classified when the window ends.
#include "feature/stats/connstats.h"

#include <string>

#include "core/mainloop/connection_st.h"
#include "feature/stats/rephist.h"
#include "feature/stats/stats_file.h"
#include "lib/container/ht.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

constexpr time_t BIDI_INTERVAL = 10;
constexpr size_t BIDI_THRESHOLD = 20480;
constexpr size_t BIDI_FACTOR = 10;

// The bytes of one connection within the current window. Entries last at most until that window is
// closed, so the table holds just the connections that moved bytes in it.
struct bidimap_entry_t {
  ht_entry<bidimap_entry_t> node;
  uint64_t conn_id;
  size_t read;
  size_t written;
  bool is_ipv6;
};

uint32_t bidimap_entry_hash(const bidimap_entry_t *e) {
  // The hash may drop the high half of the identifier because equality compares all 64 bits.
  return uint32_t(e->conn_id);
}
bool bidimap_entries_eq(const bidimap_entry_t *a, const bidimap_entry_t *b) {
  return a->conn_id == b->conn_id;
}
using bidimap = ht_impl<bidimap_entry_t, &bidimap_entry_t::node,
                        bidimap_entry_hash, bidimap_entries_eq>;

// The four classes, in the order the lines list them.
struct bidi_counts_t {
  uint32_t below_threshold = 0;
  uint32_t mostly_read = 0;
  uint32_t mostly_written = 0;
  uint32_t both = 0;
};

time_t start_of_conn_stats_interval = 0;
time_t bidi_next_interval = 0;
ht_head<bidimap_entry_t> bidi_map;
bidi_counts_t all_conns;
bidi_counts_t ipv6_conns;

// Under 20480 bytes in total, the direction is not judged. From there on, ten times as much one
// way decides: 30000 read and 1000 written is mostly read, 30000 and 5000 is both. Exactly ten
// times counts as one-sided in either direction.
void classify(const bidimap_entry_t *e, bidi_counts_t *counts) {
  if (e->read + e->written < BIDI_THRESHOLD)
    ++counts->below_threshold;
  else if (e->read >= BIDI_FACTOR * e->written)
    ++counts->mostly_read;
  else if (e->written < BIDI_FACTOR * e->read)
    ++counts->both;
  else
    ++counts->mostly_written;
}

// Removes every entry; with COUNT, classifies each first.
void drain_bidi_map(bool count) {
  for (bidimap_entry_t **p = bidimap::start(&bidi_map); p;) {
    bidimap_entry_t *e = *p;
    // next_rmv unlinks the entry and gives the next position, so it must come before the entry is
    // freed.
    p = bidimap::next_rmv(&bidi_map, p);
    if (count) {
      classify(e, &all_conns);
      if (e->is_ipv6)
        classify(e, &ipv6_conns);
    }
    vek_free(e);
  }
}

void format_line(std::string *out, const char *keyword, time_t now,
                 const bidi_counts_t &c) {
  stats_appendf(out, "%s %s (%d s) %u,%u,%u,%u\n", keyword,
                iso_time_string(now).c_str(),
                int(now - start_of_conn_stats_interval), c.below_threshold,
                c.mostly_read, c.mostly_written, c.both);
}

}  // namespace

// A nonzero start time is the switch that turns the collector on; reporting, formatting and saving
// all test it and do nothing at zero.
void conn_stats_init(time_t now) { start_of_conn_stats_interval = now; }

// The entries of the open window are dropped without being classified, but the window's end time
// is kept, so the rhythm of the windows carries on into the new interval.
void conn_stats_reset(time_t now) {
  start_of_conn_stats_interval = now;
  all_conns = ipv6_conns = bidi_counts_t{};
  drain_bidi_map(false);
}

void conn_stats_terminate(void) {
  conn_stats_reset(0);
  bidi_next_interval = 0;  // a later start begins its windows afresh
}

void conn_stats_free_all(void) {
  conn_stats_terminate();
  bidimap::HT_CLEAR(&bidi_map);
}

void conn_stats_note_or_conn_bytes(uint64_t conn_id, size_t n_read,
                                   size_t n_written, time_t now,
                                   bool is_ipv6) {
  if (!start_of_conn_stats_interval)
    return;
  if (!bidi_next_interval)
    bidi_next_interval = now + BIDI_INTERVAL;
  // The old window is closed before the new bytes are added, since they belong to a later one. The
  // end then moves in whole windows past NOW: from 110, with NOW at 137, it goes to 140.
  if (now >= bidi_next_interval) {
    drain_bidi_map(true);
    log_info(LD_GENERAL,
             "%d below threshold, %d mostly read, %d mostly written, %d both "
             "read and written.",
             int(all_conns.below_threshold), int(all_conns.mostly_read),
             int(all_conns.mostly_written), int(all_conns.both));
    while (now >= bidi_next_interval)
      bidi_next_interval += BIDI_INTERVAL;
  }
  // A report of no bytes can still close a window above, but it must not create an entry, which
  // would be counted as a connection below the threshold.
  if (!n_read && !n_written)
    return;
  bidimap_entry_t probe{};
  probe.conn_id = conn_id;
  bidimap_entry_t *e = bidimap::find_or_insert(&bidi_map, &probe, [&] {
    auto *fresh = static_cast<bidimap_entry_t *>(
        vek_malloc_zero(sizeof(bidimap_entry_t)));
    fresh->conn_id = conn_id;
    return fresh;
  });
  e->read += n_read;
  e->written += n_written;
  e->is_ipv6 |= is_ipv6;
}

char *conn_stats_format(time_t now) {
  if (!start_of_conn_stats_interval)
    return nullptr;
  vek_assert(now >= start_of_conn_stats_interval);
  std::string text;
  format_line(&text, "conn-bi-direct", now, all_conns);
  format_line(&text, "ipv6-conn-bi-direct", now, ipv6_conns);
  return vek_strdup(text.c_str());
}

time_t conn_stats_save(time_t now) {
  if (!start_of_conn_stats_interval)
    return 0;
  if (now >= start_of_conn_stats_interval + STATS_INTERVAL) {
    // The text has to be made before the reset clears the counts it prints. The return value below
    // then builds on the new start time.
    char *text = conn_stats_format(now);
    conn_stats_reset(now);
    stats_file_write("conn-stats", text, "connection statistics");
    vek_free(text);
  }
  return start_of_conn_stats_interval + STATS_INTERVAL;
}

void note_connection(bool inbound, const connection_t *conn) {
  rep_hist_note_conn_opened(inbound, conn->type, conn->sock_family);
}
