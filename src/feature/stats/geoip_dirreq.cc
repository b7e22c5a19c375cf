// Directory-request statistics: network-status responses by outcome, the
// requests tracked from start to the last byte flushed, and the daily
// "dirreq-stats" file.
#include <sys/time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "feature/stats/geoip_stats.h"
#include "feature/stats/geoip_stats_internal.h"
#include "feature/stats/stats_file.h"
#include "lib/container/ht.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/intmath/muldiv.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/vek_gettimeofday.h"

namespace {

// A request still running this long after it began has timed out.
constexpr int64_t DIRREQ_TIMEOUT_MS = 601000;
// Unit of published download counts: binned_dirreq_count rounds up to a multiple of it, so 1
// becomes 4 and 4 stays 4.
constexpr uint32_t DIRREQ_COUNT_BIN = 4;
// Compared with the rounded number of completed requests, not the exact one.
constexpr uint32_t MIN_DIRREQ_FOR_DECILES = 16;

// One tracked request, owned by dirreq_map. The 3 bits of state hold values up to 7, enough for
// the states 0 to 4, and the single type bit separates direct from tunnelled. completion_time
// means something only once completed is set.
struct dirreq_map_entry_t {
  ht_entry<dirreq_map_entry_t> node;
  uint64_t dirreq_id;
  unsigned state : 3;
  unsigned type : 1;
  unsigned completed : 1;
  struct timeval request_time;
  size_t response_size;
  struct timeval completion_time;
};

// Only the low 32 bits of the id are hashed, so two ids may share a hash; dirreq_map_entries_eq
// compares the full id and the type. Id 5 of type 1 hashes to 1048576 + 5 = 1048581.
uint32_t dirreq_map_entry_hash(const dirreq_map_entry_t *e) {
  return uint32_t(e->type) * (1u << 20) + uint32_t(e->dirreq_id);
}
bool dirreq_map_entries_eq(const dirreq_map_entry_t *a,
                           const dirreq_map_entry_t *b) {
  return a->dirreq_id == b->dirreq_id && a->type == b->type;
}
using dirreqmap = ht_impl<dirreq_map_entry_t, &dirreq_map_entry_t::node,
                          dirreq_map_entry_hash, dirreq_map_entries_eq>;

// Source of the request times only; the interval bounds come from the callers' now.
dirreq_clock_reader_t dirreq_clock = vek_gettimeofday;

// Zero means the collector is off, and the functions that record or format then do nothing.
time_t start_of_dirreq_stats_interval = 0;
ht_head<dirreq_map_entry_t> dirreq_map;
// Indexed by the GEOIP_* response outcomes.
uint32_t ns_v3_responses[GEOIP_NS_RESPONSE_NUM] = {};

// Removes every tracked request; with TYPE >= 0 only those of TYPE, handed
// to TAKE first.
template <typename Take>
void drain_dirreqs(int type, Take take) {
  for (dirreq_map_entry_t **p = dirreqmap::start(&dirreq_map); p;) {
    dirreq_map_entry_t *e = *p;
    if (type >= 0 && int(e->type) != type) {
      p = dirreqmap::next(&dirreq_map, p);
      continue;
    }
    // Unlinking yields the next position while e is still allocated; freeing e first would leave
    // the table walking through released memory.
    p = dirreqmap::next_rmv(&dirreq_map, p);
    take(e);
    vek_free(e);
  }
}

int64_t ms_between(const struct timeval &a, const struct timeval &b) {
  return (int64_t(b.tv_sec) - a.tv_sec) * 1000 +
         (int64_t(b.tv_usec) - a.tv_usec) / 1000;
}

uint32_t binned_dirreq_count(uint32_t n) {
  return round_uint32_to_next_multiple_of(n, DIRREQ_COUNT_BIN);
}

// The download history of TYPE; the requests leave the map.
std::string dirreq_history(int type) {
  struct timeval now;
  dirreq_clock(&now);
  std::vector<uint32_t> rates;
  uint32_t timeouts = 0, running = 0;
  // Sorts the requests into three groups. A completed one counts as complete however long it took;
  // an unfinished one is a timeout from 601000 ms on and still running at 600999 ms.
  drain_dirreqs(type, [&](const dirreq_map_entry_t *e) {
    if (e->completed) {
      // A request may finish within the same millisecond, or the wall clock may step back. Raising
      // such a duration to 1 ms avoids dividing by zero and turning a negative value into a huge
      // unsigned one.
      int64_t ms = ms_between(e->request_time, e->completion_time);
      if (ms <= 0)
        ms = 1;
      // Bytes per second: 50000 bytes in 250 ms give 1000 * 50000 / 250 = 200000.
      rates.push_back(uint32_t(uint64_t(1000) * e->response_size /
                               uint64_t(ms)));
    } else if (ms_between(e->request_time, now) >= DIRREQ_TIMEOUT_MS) {
      ++timeouts;
    } else {
      ++running;
    }
  });
  std::string text;
  const uint32_t complete = binned_dirreq_count(uint32_t(rates.size()));
  stats_appendf(&text, "complete=%u,timeout=%u,running=%u", complete,
                binned_dirreq_count(timeouts), binned_dirreq_count(running));
  // The rounded count reaches 16 from 13 rates on, so n / 10 - 1 is at least 0 and each index
  // below is valid. With 12 rates the count stays 12 and no deciles are printed. Lowering the
  // minimum to where n can be under 10 would make that index wrap around.
  if (complete >= MIN_DIRREQ_FOR_DECILES) {
    std::sort(rates.begin(), rates.end());
    const size_t n = rates.size();
    auto at = [&](size_t i) { return rates[i]; };
    // Indices into the ascending rates, multiplied before dividing to keep precision. For n = 20,
    // d1 is at(1), q1 at(4), md at(9), q3 at(14) and max at(19).
    stats_appendf(&text,
                  ",min=%u,d1=%u,d2=%u,q1=%u,d3=%u,d4=%u,md=%u,d6=%u,d7=%u,"
                  "q3=%u,d8=%u,d9=%u,max=%u",
                  at(0), at(n / 10 - 1), at(2 * n / 10 - 1), at(n / 4 - 1),
                  at(3 * n / 10 - 1), at(4 * n / 10 - 1), at(5 * n / 10 - 1),
                  at(6 * n / 10 - 1), at(7 * n / 10 - 1), at(3 * n / 4 - 1),
                  at(8 * n / 10 - 1), at(9 * n / 10 - 1), at(n - 1));
  }
  return text;
}

}  // namespace

void dirreq_set_clock_reader_for_testing(dirreq_clock_reader_t reader) {
  dirreq_clock = reader ? reader : vek_gettimeofday;
}

bool geoip_dirreq_stats_running(void) {
  return start_of_dirreq_stats_interval != 0;
}

void geoip_note_ns_response(int response) {
  if (!start_of_dirreq_stats_interval)
    return;
  // Keeps an outcome past the end of the table from being counted.
  vek_assert(response < GEOIP_NS_RESPONSE_NUM);
  ++ns_v3_responses[response];
}

void geoip_start_dirreq(uint64_t dirreq_id, size_t answer_size, int type) {
  if (!start_of_dirreq_stats_interval)
    return;
  auto *e = static_cast<dirreq_map_entry_t *>(
      vek_malloc_zero(sizeof(dirreq_map_entry_t)));
  e->dirreq_id = dirreq_id;
  e->type = unsigned(type) & 1;
  e->state = DIRREQ_IS_FOR_NETWORK_STATUS;
  dirreq_clock(&e->request_time);
  e->response_size = answer_size;
  // The new entry serves as its own search key. Taking out an equal one before inserting keeps a
  // single entry per id and type, and the removed one is freed here since nothing else owns it.
  if (dirreq_map_entry_t *old = dirreqmap::remove(&dirreq_map, e)) {
    log_warn(LD_BUG,
             "Error when putting directory request into local map. There "
             "was already an entry for the same identifier.");
    vek_free(old);
  }
  dirreqmap::insert(&dirreq_map, e);
}

// State 0 is where geoip_start_dirreq puts a request, so no change can lead to it.
void geoip_change_dirreq_state(uint64_t dirreq_id, int type, int new_state) {
  if (!start_of_dirreq_stats_interval || new_state == 0)
    return;
  dirreq_map_entry_t probe{};
  probe.dirreq_id = dirreq_id;
  probe.type = unsigned(type) & 1;
  dirreq_map_entry_t *e = dirreqmap::find(&dirreq_map, &probe);
  // States may not be skipped: a request in state 0 told to go to 3 stays at 0 and still accepts 1
  // later. Since states only rise, a completion time is recorded at most once.
  if (!e || new_state != int(e->state) + 1)
    return;
  e->state = unsigned(new_state);
  if ((type == DIRREQ_DIRECT &&
       new_state == DIRREQ_FLUSHING_DIR_CONN_BUFFER) ||
      (type == DIRREQ_TUNNELED &&
       new_state == DIRREQ_CHANNEL_BUFFER_FLUSHED)) {
    dirreq_clock(&e->completion_time);
    e->completed = 1;
  }
}

void geoip_dirreq_stats_init(time_t now) {
  start_of_dirreq_stats_interval = now;
}

// Starts a new interval at now with nothing counted. Passing 0 also turns the collector off, which
// is how geoip_dirreq_stats_term works.
void geoip_reset_dirreq_stats(time_t now) {
  geoip_remove_clients_of(GEOIP_CLIENT_NETWORKSTATUS);
  geoip_reset_request_counts();
  std::fill(std::begin(ns_v3_responses), std::end(ns_v3_responses), 0);
  drain_dirreqs(-1, [](const dirreq_map_entry_t *) {});
  start_of_dirreq_stats_interval = now;
}

void geoip_dirreq_stats_term(void) { geoip_reset_dirreq_stats(0); }

// Building the text uses up data: the response counters are rounded in place and tracked requests
// leave the map. A second call in the same interval would therefore report no downloads.
char *geoip_format_dirreq_stats(time_t now) {
  if (!start_of_dirreq_stats_interval)
    return nullptr;
  vek_assert(now >= start_of_dirreq_stats_interval);
  char *ips = nullptr;
  geoip_get_client_history(GEOIP_CLIENT_NETWORKSTATUS, &ips, nullptr);
  // ips_owned frees the string at return; ips stays usable as a plain pointer in the format call
  // below.
  string_ptr ips_owned(ips);
  string_ptr reqs(geoip_get_request_history());
  for (uint32_t &r : ns_v3_responses)
    r = round_uint32_to_next_multiple_of(r, 8);
  // Each call drains its own type, so the map is empty after both.
  const std::string direct = dirreq_history(DIRREQ_DIRECT);
  const std::string tunneled = dirreq_history(DIRREQ_TUNNELED);
  std::string text;
  stats_appendf(
      &text,
      "dirreq-stats-end %s (%d s)\ndirreq-v3-ips %s\ndirreq-v3-reqs %s\n"
      "dirreq-v3-resp served=%u,ok=%u,not-enough-sigs=%u,unavailable=%u,"
      "not-found=%u,not-modified=%u,busy=%u\n"
      "dirreq-v3-direct-dl %s\ndirreq-v3-tunneled-dl %s\n",
      iso_time_string(now).c_str(), int(now - start_of_dirreq_stats_interval),
      ips ? ips : "", reqs ? reqs.get() : "",
      ns_v3_responses[GEOIP_SERVED], ns_v3_responses[GEOIP_SUCCESS],
      ns_v3_responses[GEOIP_REJECT_NOT_ENOUGH_SIGS],
      ns_v3_responses[GEOIP_REJECT_UNAVAILABLE],
      ns_v3_responses[GEOIP_REJECT_NOT_FOUND],
      ns_v3_responses[GEOIP_REJECT_NOT_MODIFIED],
      ns_v3_responses[GEOIP_REJECT_BUSY], direct.c_str(), tunneled.c_str());
  return vek_strdup(text.c_str());
}

time_t geoip_dirreq_stats_write(time_t now) {
  if (!start_of_dirreq_stats_interval)
    return 0;
  if (start_of_dirreq_stats_interval + STATS_INTERVAL > now)
    return start_of_dirreq_stats_interval + STATS_INTERVAL;
  geoip_remove_old_clients(start_of_dirreq_stats_interval);
  string_ptr text(geoip_format_dirreq_stats(now));
  // After a failed write the interval start is kept, so the time returned is not later than now
  // and the write is due again at once.
  if (stats_file_write("dirreq-stats", text.get(), "dirreq statistics") !=
      -1)
    geoip_reset_dirreq_stats(now);
  return start_of_dirreq_stats_interval + STATS_INTERVAL;
}

void geoip_dirreq_free_all(void) {
  // The entries are freed while the table can still be walked, before it is cleared.
  drain_dirreqs(-1, [](const dirreq_map_entry_t *) {});
  dirreqmap::HT_CLEAR(&dirreq_map);
  std::fill(std::begin(ns_v3_responses), std::end(ns_v3_responses), 0);
  start_of_dirreq_stats_interval = 0;
}
