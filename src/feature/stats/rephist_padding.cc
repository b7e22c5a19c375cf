// Padding counts: cells read and written by padding kind, published once
// a day rounded up to multiples of 10000 in the "padding-counts" line.
#include <string>

#include "feature/stats/rephist.h"
#include "feature/stats/rephist_internal.h"
#include "feature/stats/stats_file.h"
#include "lib/encoding/time_fmt.h"
#include "lib/intmath/muldiv.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

// Tallies cells as they are reported and turns the tally into one published line. Events change
// current_counts; rep_hist_prep_published_padding_counts copies that into published_counts, then
// stamps and rounds the copy, which rep_hist_get_padding_count_lines prints. Preparing leaves the
// live tally running, so a new interval needs rep_hist_reset_padding_counts after it; resetting
// first would lose the counts.
constexpr uint64_t PADDING_BIN_SIZE = 10000;

// Cells of one direction by padding kind.
struct padding_direction_t {
  // These fields have no initializers: their zeros come from static storage or from
  // padding_tally_t{}, so a plain local variable would start with garbage.
  uint64_t drop_cells;     // RELAY_DROP
  uint64_t pad_cells;      // padding cells
  uint64_t total_cells;    // any cell
  uint64_t enabled_total;  // any cell on a padding-enabled connection
  uint64_t enabled_pad;    // padding cell on a padding-enabled connection
};

struct padding_tally_t {
  padding_direction_t read;
  padding_direction_t written;
  uint64_t maximum_chanpad_timers;
  std::string first_published_at;  // ISO time of publication
};

padding_tally_t current_counts;
padding_tally_t published_counts;
uint64_t n_drop_cells_total = 0;

// Returns nullptr for an unknown kind, which the callers then ignore. Kinds do not imply one
// another: counting a drop cell leaves total_cells alone.
uint64_t *slot_of(padding_direction_t *d, int kind) {
  switch (kind) {
    case PADDING_TYPE_DROP:
      return &d->drop_cells;
    case PADDING_TYPE_CELL:
      return &d->pad_cells;
    case PADDING_TYPE_TOTAL:
      return &d->total_cells;
    case PADDING_TYPE_ENABLED_TOTAL:
      return &d->enabled_total;
    case PADDING_TYPE_ENABLED_CELL:
      return &d->enabled_pad;
    default:
      return nullptr;
  }
}

void round_up(padding_direction_t *d) {
  // Each counter has to be listed here; one left out would be published exactly. 1 becomes 10000
  // and 10001 becomes 20000.
  for (uint64_t *v : {&d->drop_cells, &d->pad_cells, &d->total_cells,
                      &d->enabled_total, &d->enabled_pad})
    *v = round_uint64_to_next_multiple_of(*v, PADDING_BIN_SIZE);
}

}  // namespace

void rep_hist_padding_count_read(int kind) {
  if (uint64_t *slot = slot_of(&current_counts.read, kind))
    ++*slot;
}

void rep_hist_padding_count_write(int kind) {
  if (uint64_t *slot = slot_of(&current_counts.written, kind)) {
    ++*slot;
    if (kind == PADDING_TYPE_DROP)
      ++n_drop_cells_total;
  }
}

void rep_hist_padding_count_timers(uint64_t num_timers) {
  // Keeps the highest value reported since the last reset, not a sum.
  if (num_timers > current_counts.maximum_chanpad_timers)
    current_counts.maximum_chanpad_timers = num_timers;
}

void rep_hist_reset_padding_counts(void) { current_counts = padding_tally_t{}; }

void rep_hist_prep_published_padding_counts(time_t now) {
  published_counts = current_counts;
  // Without traffic in both directions the copy is emptied, so that the getter returns nullptr
  // instead of an older line. Rounding up keeps nonzero totals nonzero, so the getter's own test
  // agrees with this one.
  if (!published_counts.read.total_cells ||
      !published_counts.written.total_cells) {
    published_counts = padding_tally_t{};
    return;
  }
  published_counts.first_published_at = iso_time_string(now);
  round_up(&published_counts.read);
  round_up(&published_counts.written);
}

char *rep_hist_get_padding_count_lines(void) {
  const padding_tally_t &p = published_counts;
  if (!p.read.total_cells || !p.written.total_cells)
    return nullptr;
  std::string line;
  // Keep the arguments in step with the format: write figures come before read figures at first,
  // but after them in the enabled group. The length shown is the fixed STATS_INTERVAL, not a
  // measured time.
  stats_appendf(
      &line,
      "padding-counts %s (%d s) bin-size=%lu write-drop=%lu write-pad=%lu "
      "write-total=%lu read-drop=%lu read-pad=%lu read-total=%lu "
      "enabled-read-pad=%lu enabled-read-total=%lu enabled-write-pad=%lu "
      "enabled-write-total=%lu max-chanpad-timers=%lu\n",
      p.first_published_at.c_str(), int(STATS_INTERVAL),
      (unsigned long)PADDING_BIN_SIZE, (unsigned long)p.written.drop_cells,
      (unsigned long)p.written.pad_cells,
      (unsigned long)p.written.total_cells, (unsigned long)p.read.drop_cells,
      (unsigned long)p.read.pad_cells, (unsigned long)p.read.total_cells,
      (unsigned long)p.read.enabled_pad, (unsigned long)p.read.enabled_total,
      (unsigned long)p.written.enabled_pad,
      (unsigned long)p.written.enabled_total,
      (unsigned long)p.maximum_chanpad_timers);
  return vek_strdup(line.c_str());
}

uint64_t rep_hist_get_drop_cell_received_count(void) {
  return n_drop_cells_total;
}

void rephist_padding_free_all(void) {
  current_counts = published_counts = padding_tally_t{};
  n_drop_cells_total = 0;
}
