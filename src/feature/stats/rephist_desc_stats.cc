// Served-descriptor statistics of a bridge authority: how often each
// descriptor was served in a day, appended to "served-desc-stats".
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/config/datadir.h"
#include "feature/stats/rephist.h"
#include "feature/stats/rephist_internal.h"
#include "feature/stats/stats_file.h"
#include "lib/container/map.h"
#include "lib/encoding/time_fmt.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/owned_ptr.h"

namespace {

// Counts how often each descriptor digest is served and appends one summary line per day with the
// total, the number of distinct digests and the quartiles. The digest map exists only while the
// collector runs, and its presence is what lets servings be counted. The daily write ends the
// collection and begins a new one. Each count is held in a map value and capped at this limit, so
// that it fits the int used for the summary.
constexpr uintptr_t MAX_SERVED_COUNT = 2147483647;

time_t start_of_served_descs_stats_interval = 0;
// Descriptor digest -> served count, stored as the pointer value.
digestmap_t *served_descs = nullptr;
unsigned long total_descriptor_downloads = 0;

// Picks order statistics by index from the sorted counts, without interpolation. With 8 digests
// the maximum is index 7, q3 is 23 / 4 = 5, the median 7 / 2 = 3, q1 7 / 4 = 1 and the minimum 0.
// With no digests every figure is 0.
std::string format_desc_stats(time_t now) {
  std::vector<int> counts;
  for (digestmap_iter_t *it = digestmap_iter_init(served_descs);
       !digestmap_iter_done(it); it = digestmap_iter_next(served_descs, it)) {
    const char *key;
    void *val;
    digestmap_iter_get(it, &key, &val);
    counts.push_back(int(reinterpret_cast<uintptr_t>(val)));
  }
  std::sort(counts.begin(), counts.end());
  const size_t n = counts.size();
  auto at = [&](size_t i) { return n ? counts[i] : 0; };
  std::string text;
  stats_appendf(&text,
                "served-descs-stats-end %s (%d s) total=%lu unique=%u "
                "max=%d q3=%d md=%d q1=%d min=%d\n",
                iso_time_string(now).c_str(),
                int(now - start_of_served_descs_stats_interval),
                total_descriptor_downloads, unsigned(n), at(n ? n - 1 : 0),
                at(n ? (3 * n - 1) / 4 : 0), at(n ? (n - 1) / 2 : 0),
                at(n ? (n - 1) / 4 : 0), at(0));
  return text;
}

}  // namespace

void rep_hist_desc_stats_init(time_t now) {
  // A second call keeps the running counts and interval start.
  if (served_descs) {
    log_warn(LD_BUG,
             "Called rep_hist_desc_stats_init() when desc stats were already "
             "initialized. This is probably harmless.");
    return;
  }
  served_descs = digestmap_new();
  total_descriptor_downloads = 0;
  start_of_served_descs_stats_interval = now;
}

void rep_hist_desc_stats_term(void) { rephist_desc_stats_free_all(); }

void rep_hist_note_desc_served(const char *desc) {
  if (!served_descs)
    return;
  uintptr_t count = reinterpret_cast<uintptr_t>(digestmap_get(served_descs,
                                                               desc));
  // The count stops at the cap instead of growing past it; the overall total still goes up.
  if (count < MAX_SERVED_COUNT)
    ++count;
  digestmap_set(served_descs, desc, reinterpret_cast<void *>(count));
  ++total_descriptor_downloads;
}

time_t rep_hist_desc_stats_write(time_t now) {
  if (!start_of_served_descs_stats_interval)
    return 0;
  if (start_of_served_descs_stats_interval + STATS_INTERVAL > now)
    return start_of_served_descs_stats_interval + STATS_INTERVAL;
  // Leaves the counts and the interval as they are. The returned time has already passed, so the
  // write is still due at the next call.
  if (check_or_create_data_subdir("stats") < 0)
    return start_of_served_descs_stats_interval + STATS_INTERVAL;
  const std::string text = format_desc_stats(now);
  string_ptr path{get_datadir_fname2_suffix("stats", "served-desc-stats",
                                            nullptr)};
  // A failed append only warns. The steps below still run, so that day's counts are dropped.
  if (append_bytes_to_file(path.get(), text.data(), text.size(), 0) < 0)
    log_warn(LD_HIST, "Unable to write served descs statistics to disk!");
  // Must precede the init call, which refuses to start while a map exists.
  rep_hist_desc_stats_term();
  rep_hist_desc_stats_init(now);
  return start_of_served_descs_stats_interval + STATS_INTERVAL;
}

void rephist_desc_stats_free_all(void) {
  // The values are numbers stored as pointers, so no function to free them is given.
  digestmap_free(served_descs, nullptr);
  total_descriptor_downloads = 0;
  start_of_served_descs_stats_interval = 0;
}
