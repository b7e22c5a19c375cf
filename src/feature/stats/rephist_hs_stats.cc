// Onion-service statistics: RENDEZVOUS cells relayed and v3 descriptors
// stored at this directory, binned and blurred with Laplace noise before
// they are published ("hidserv-stats", "hidserv-v3-stats").
#include <string>

#include "app/config/safelogging.h"
#include "feature/hs/hs_common.h"
#include "feature/stats/rephist.h"
#include "feature/stats/rephist_internal.h"
#include "feature/stats/stats_file.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/intmath/muldiv.h"
#include "lib/log/log.h"
#include "lib/math/laplace.h"

namespace {

// Keeps one v2 and one v3 collection, fed by the cell and descriptor events below and turned into
// text once a collection is at least STATS_INTERVAL old. rep_hist_hs_stats_init has to run first:
// until then events are ignored and the writer returns 0. A write formats the collection, empties
// it and restarts it at the current time. The text carries blurred numbers, while the exact counts
// stay in the two globals.
constexpr uint64_t REND_CELLS_BIN_SIZE = 1024;
constexpr double REND_CELLS_DELTA_F = 2048;
constexpr uint64_t ONIONS_SEEN_BIN_SIZE = 8;
constexpr double ONIONS_SEEN_DELTA_F = 8;
constexpr double HS_STATS_EPSILON = 0.3;

// One collection; v2 never sees onions.
struct hs_stats_t {
  time_t start = 0;  // 0 = off
  uint64_t rp_cells_relayed = 0;
  digest256map_t *v3_onions_seen = nullptr;  // owned; v3 only
};

hs_stats_t hs_v2_stats;
hs_stats_t hs_v3_stats;
bool hs_stats_on = false;

// Whether v3 counting runs at NOW (it starts at a time-period boundary).
bool v3_counting(time_t now) {
  // After init the v3 start may still lie ahead, so a nonzero start alone does not mean that
  // counting has begun.
  return hs_stats_on && hs_v3_stats.start && now >= hs_v3_stats.start;
}

int64_t blurred(uint64_t count, uint64_t bin, double delta_f) {
  // Rounding comes first and the noise is added to the rounded value: with a bin of 1024, 1025
  // cells become 2048 before any noise. The result is signed because negative noise can pull a
  // small count below zero.
  const uint64_t binned = round_uint64_to_next_multiple_of(count, bin);
  return add_laplace_noise(int64_t(binned), crypto_rand_double(), delta_f,
                           HS_STATS_EPSILON);
}

std::string format_hs_stats(const hs_stats_t &s, time_t now, bool is_v3) {
  const int64_t cells =
      blurred(s.rp_cells_relayed, REND_CELLS_BIN_SIZE, REND_CELLS_DELTA_F);
  // The map's size is the number of distinct blinded keys. For v2 the zero still goes through the
  // noise, so its text has an onions line too.
  const uint64_t n_onions =
      is_v3 && s.v3_onions_seen ? uint64_t(digest256map_size(s.v3_onions_seen))
                                : 0;
  const int64_t onions =
      blurred(n_onions, ONIONS_SEEN_BIN_SIZE, ONIONS_SEEN_DELTA_F);
  std::string text;
  // The length printed is the collection's real age, so a late write shows more than
  // STATS_INTERVAL.
  stats_appendf(&text,
                "%s %s (%u s)\n%s %ld delta_f=%d epsilon=%.2f bin_size=%d\n"
                "%s %ld delta_f=%d epsilon=%.2f bin_size=%d\n",
                is_v3 ? "hidserv-v3-stats-end" : "hidserv-stats-end",
                iso_time_string(now).c_str(), unsigned(now - s.start),
                is_v3 ? "hidserv-rend-v3-relayed-cells"
                      : "hidserv-rend-relayed-cells",
                long(cells), int(REND_CELLS_DELTA_F), HS_STATS_EPSILON,
                int(REND_CELLS_BIN_SIZE),
                is_v3 ? "hidserv-dir-v3-onions-seen" : "hidserv-dir-onions-seen",
                long(onions), int(ONIONS_SEEN_DELTA_F), HS_STATS_EPSILON,
                int(ONIONS_SEEN_BIN_SIZE));
  return text;
}

void reset_collection(hs_stats_t *s, time_t start) {
  s->rp_cells_relayed = 0;
  // The values are bare markers, not allocations, so no function to free them is passed. No new
  // map is made here; a caller that goes on collecting must supply one.
  if (s->v3_onions_seen)
    digest256map_free(s->v3_onions_seen, nullptr);
  s->start = start;
}

}  // namespace

void rep_hist_hs_stats_init(time_t now) {
  hs_stats_on = true;
  hs_v2_stats.start = now;
  // A repeated init keeps the map and the counts gathered so far and only moves the start times.
  if (!hs_v3_stats.v3_onions_seen)
    hs_v3_stats.v3_onions_seen = digest256map_new();
  hs_v3_stats.start = hs_get_start_time_of_next_time_period(now);
}

void rep_hist_hs_stats_term(void) { rephist_hs_stats_free_all(); }

void rep_hist_hsdir_stored_maybe_new_v3_onion(const uint8_t *blinded_key) {
  if (!v3_counting(time(nullptr)) || !hs_v3_stats.v3_onions_seen)
    return;
  const bool seen =
      digest256map_get(hs_v3_stats.v3_onions_seen, blinded_key) != nullptr;
  log_info(LD_GENERAL, "Considering v3 descriptor with %s (%sseen before)",
           safe_str_opts(nullptr, hex_str(blinded_key, 32)),
           seen ? "" : "not ");
  // The map serves as a set: the stored 1 just has to be non-null, so that the lookup above can
  // tell a known key from a new one.
  if (!seen)
    digest256map_set(hs_v3_stats.v3_onions_seen, blinded_key,
                     reinterpret_cast<void *>(uintptr_t(1)));
}

void rep_hist_seen_new_rp_cell(bool is_v2) {
  log_debug(LD_GENERAL, "New RP cell (%d)", int(is_v2));
  if (is_v2) {
    if (hs_stats_on)
      ++hs_v2_stats.rp_cells_relayed;
  } else if (v3_counting(time(nullptr))) {
    ++hs_v3_stats.rp_cells_relayed;
  }
}

time_t rep_hist_hs_stats_write(time_t now, bool is_v3) {
  hs_stats_t &s = is_v3 ? hs_v3_stats : hs_v2_stats;
  if (!hs_stats_on || !s.start)
    return 0;
  const time_t start_on_entry = s.start;
  if (start_on_entry + STATS_INTERVAL > now)
    return start_on_entry + STATS_INTERVAL;
  const std::string text = format_hs_stats(s, now, is_v3);
  // The text must be complete by now, since this wipes the counts and the start time it was built
  // from.
  reset_collection(&s, now);
  if (is_v3)
    s.v3_onions_seen = digest256map_new();
  stats_file_write(is_v3 ? "hidserv-v3-stats" : "hidserv-stats", text,
                   "hidden service stats");
  return start_on_entry + STATS_INTERVAL;
}

void rephist_hs_stats_free_all(void) {
  // With the start times at 0 and the flag off, later events and writes do nothing until the next
  // init.
  reset_collection(&hs_v2_stats, 0);
  reset_collection(&hs_v3_stats, 0);
  hs_stats_on = false;
}
