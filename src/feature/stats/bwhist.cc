// The bandwidth history: per traffic kind, bytes second by second over a
// 10-second window, and each whole day's total and highest 10-second
// rate for the last five days.
#include "feature/stats/bwhist.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/or_state_st.h"
#include "app/config/statefile.h"
#include "feature/relay/routermode.h"
#include "feature/stats/bwhist_internal.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/parse_int.h"

namespace {

constexpr int WINDOW = 10;           // seconds in the sliding window
constexpr time_t PERIOD = 86400;     // one history period: a day
constexpr int N_PERIODS = 5;         // periods kept
constexpr time_t KEPT_FOR = PERIOD * N_PERIODS;
// The longest stored span replayed: what a saved history can hold (five
// completed days and the current one after five days of staleness).
constexpr time_t MAX_REPLAY = 3 * KEPT_FOR;

// One kind's history: a ring of ten one-second counters feeding a ring of five one-day results.
// window_rest plus the current slot is the sum of the last ten seconds, so finding a new maximum
// needs no pass over the ring. Time only moves forward, one second per step, driven by the
// timestamps given to add. Days run from the moment of creation, not from midnight.
struct bwhist_array_t {
  std::array<uint64_t, WINDOW> second_bytes{};
  int cur_slot = 0;
  time_t cur_second = 0;
  uint64_t window_rest = 0;  // the window's bytes outside cur_slot
  uint64_t period_max = 0;
  uint64_t period_total = 0;
  time_t period_end = 0;
  int next_slot = 0;
  int n_filled = 0;
  std::array<uint64_t, N_PERIODS> day_maxima{};
  std::array<uint64_t, N_PERIODS> day_totals{};

  explicit bwhist_array_t(time_t now)
      : cur_second(now), period_end(now + PERIOD) {}

  // Closes the current second. The window sum is compared with the day's maximum before the slot
  // moves, because the slot entered next holds the oldest second, which must leave the sum. With
  // 100 bytes in each of the ten slots, total is 1000; the next slot's 100 comes off, leaving
  // window_rest at 900 and an empty slot for the new second.
  void advance_one_second() {
    const uint64_t total = window_rest + second_bytes[cur_slot];
    period_max = std::max(period_max, total);
    cur_slot = (cur_slot + 1) % WINDOW;
    window_rest = total - second_bytes[cur_slot];
    second_bytes[cur_slot] = 0;
    if (++cur_second >= period_end)
      commit_period();
  }
  // Stores the finished day, over the oldest one once five are filled. The ten-second window is
  // not cleared, so a burst across the boundary can count towards the maxima of both days.
  void commit_period() {
    day_totals[next_slot] = period_total;
    day_maxima[next_slot] = period_max;
    next_slot = (next_slot + 1) % N_PERIODS;
    period_end += PERIOD;
    n_filled = std::min(n_filled + 1, N_PERIODS);
    period_max = 0;
    period_total = 0;
  }
  void add(uint64_t n, time_t when) {
    if (when < cur_second)
      return;  // the past cannot be changed any more
    // Skipped seconds are stepped through one by one, so that quiet time empties the window and
    // days are committed at their exact end. The cost grows with the gap since the last call.
    while (when > cur_second)
      advance_one_second();
    second_bytes[cur_slot] += n;
    period_total += n;
  }
  // The completed periods' slots, oldest first.
  template <typename F>
  void for_each_completed(F f) const {
    // Until the ring wraps, the oldest day is in slot 0. After seven commits n_filled is 5 and
    // next_slot is 2, so the order is 2, 3, 4, 0, 1. After exactly five, next_slot is back at 0
    // and the order starts there.
    int i = n_filled <= next_slot ? 0 : next_slot;
    for (int k = 0; k < n_filled; ++k, i = (i + 1) % N_PERIODS)
      f(i);
  }
  uint64_t largest_max(time_t min_report) const {
    uint64_t m = *std::max_element(day_maxima.begin(), day_maxima.end());
    // period_end - PERIOD is the start of the current day, so today's maximum counts only once the
    // history has moved more than MIN_REPORT seconds into it.
    if (uint64_t(cur_second - (period_end - PERIOD)) > uint64_t(min_report))
      m = std::max(m, period_max);
    return m;
  }
};

// The six kinds, in the order of the extra-info lines and state keys.
enum kind_t { WRITE, READ, IPV6_WRITE, IPV6_READ, DIR_WRITE, DIR_READ };
constexpr int N_KINDS = 6;
constexpr const char *kLineKeywords[N_KINDS] = {
    "write-history",      "read-history",         "ipv6-write-history",
    "ipv6-read-history",  "dirreq-write-history", "dirreq-read-history"};

std::unique_ptr<bwhist_array_t> arrays[N_KINDS];

uint64_t round_down_to_kb(uint64_t n) { return n - n % 1024; }

// The state keys of one kind.
struct state_keys_t {
  time_t *ends;
  int *interval;
  smartlist_t **values;
  smartlist_t **maxima;
};

state_keys_t keys_of(or_state_t *s, int kind) {
  switch (kind) {
    case WRITE:
      return {&s->BWHistoryWriteEnds, &s->BWHistoryWriteInterval,
              &s->BWHistoryWriteValues, &s->BWHistoryWriteMaxima};
    case READ:
      return {&s->BWHistoryReadEnds, &s->BWHistoryReadInterval,
              &s->BWHistoryReadValues, &s->BWHistoryReadMaxima};
    case IPV6_WRITE:
      return {&s->BWHistoryIPv6WriteEnds, &s->BWHistoryIPv6WriteInterval,
              &s->BWHistoryIPv6WriteValues, &s->BWHistoryIPv6WriteMaxima};
    case IPV6_READ:
      return {&s->BWHistoryIPv6ReadEnds, &s->BWHistoryIPv6ReadInterval,
              &s->BWHistoryIPv6ReadValues, &s->BWHistoryIPv6ReadMaxima};
    case DIR_WRITE:
      return {&s->BWHistoryDirWriteEnds, &s->BWHistoryDirWriteInterval,
              &s->BWHistoryDirWriteValues, &s->BWHistoryDirWriteMaxima};
    default:
      return {&s->BWHistoryDirReadEnds, &s->BWHistoryDirReadInterval,
              &s->BWHistoryDirReadValues, &s->BWHistoryDirReadMaxima};
  }
}

void free_list(smartlist_t **list) {
  if (!*list)
    return;
  for (char *s : smartlist_items<char>(*list))
    vek_free(s);
  smartlist_free(*list);
  *list = nullptr;
}

void add_number(smartlist_t *list, uint64_t n) {
  smartlist_add_asprintf(list, "%" PRIu64, n);
}

void update_section(or_state_t *state, const bwhist_array_t &a, int kind) {
  state_keys_t k = keys_of(state, kind);
  free_list(k.values);
  free_list(k.maxima);
  *k.values = smartlist_new();
  *k.maxima = smartlist_new();
  *k.ends = a.period_end;
  *k.interval = int(PERIOD);
  // The stored maxima are rates per second, so the ten-second sums are divided by WINDOW here and
  // load_section multiplies them back. A window of 1048576 bytes gives 104857, stored as 104448.
  // The unfinished day goes last, which is why the stored end is that of the current day and not
  // of the last whole one.
  a.for_each_completed([&](int i) {
    add_number(*k.values, round_down_to_kb(a.day_totals[i]));
    add_number(*k.maxima, round_down_to_kb(a.day_maxima[i] / WINDOW));
  });
  add_number(*k.values, round_down_to_kb(a.period_total));
  add_number(*k.maxima, round_down_to_kb(a.period_max / WINDOW));
}

// A client keeps no history: empty lists, and the defaults.
void clear_section(or_state_t *state, int kind, bool *changed) {
  state_keys_t k = keys_of(state, kind);
  // The flag is set only when the section does not hold the defaults yet, so a client that has
  // cleared its state once does not keep marking it dirty.
  if (*k.ends != 0 || *k.interval != 900)
    *changed = true;
  free_list(k.values);
  free_list(k.maxima);
  *k.values = smartlist_new();
  *k.maxima = smartlist_new();
  *k.ends = 0;
  *k.interval = 900;
}

bool parse_u64(const char *s, uint64_t *out) {
  int ok = 0;
  *out = vek_parse_uint64(s, 10, 0, UINT64_MAX, &ok, nullptr);
  return ok;
}

// Replays one kind's stored periods into A. 0, or -1 when a stored number
// or the interval is unusable.
int load_section(bwhist_array_t *a, state_keys_t k, time_t now) {
  const smartlist_t *values = *k.values;
  const smartlist_t *maxima = *k.maxima;
  if (!values || smartlist_len(values) == 0 || *k.ends < now - KEPT_FOR)
    return 0;
  const time_t interval = *k.interval;
  if (interval <= 0) {
    log_notice(LD_HIST, "Could not use a bandwidth history interval of %d "
               "seconds.", *k.interval);
    return -1;
  }
  const bool use_maxima =
      maxima && smartlist_len(maxima) == smartlist_len(values);
  // The replay walks every second from the start: a span reaching back
  // far beyond anything kept would only burn time, so it is ignored like
  // a stale one.
  if (smartlist_len(values) > MAX_REPLAY / interval)
    return 0;
  time_t start = *k.ends - interval * smartlist_len(values);
  if (start > now || start < now - MAX_REPLAY)
    return 0;
  a->cur_second = start;
  a->period_end = start + PERIOD;
  int result = 0;
  for (int i = 0; i < smartlist_len(values); ++i) {
    const char *vs = static_cast<const char *>(smartlist_get(values, i));
    uint64_t v = 0, max = 0;
    if (!parse_u64(vs, &v)) {
      // A bad number is replaced by 0 and the loop goes on, so the log names the later ones too.
      // The -1 then makes bwhist_load_state_at discard all six histories.
      log_notice(LD_HIST, "Could not parse value '%s' into a number.'", vs);
      result = -1;
      v = 0;
    }
    if (use_maxima) {
      const char *ms = static_cast<const char *>(smartlist_get(maxima, i));
      if (!parse_u64(ms, &max)) {
        log_notice(LD_HIST, "Could not parse maximum '%s' into a number.'",
                   ms);
        result = -1;
        max = 0;
      }
    } else {
      max = v / uint64_t(interval);
    }
    if (start < now) {
      // An interval that reaches past NOW is cut there, and its bytes are spread over the seconds
      // already gone. A one-day value of 864000 gives 10 bytes a second for a whole day, but 864 a
      // second when the day began 1000 seconds ago. START is below NOW here, so LEN is at least 1
      // and the division is defined.
      const time_t len = start + interval > now ? now - start : interval;
      const uint64_t per_second = v / uint64_t(len);
      for (time_t t = start; t < start + len; ++t)
        a->add(per_second, t);
      // The replay evens the bytes out and would lose the real peak, so the stored rate replaces
      // the maximum. With one-day intervals it lands in the right day: the last add stops on the
      // day's final second, and the commit happens only when the next step reaches period_end.
      a->period_max = max * WINDOW;
      start += len;
    }
  }
  // The window now holds evened-out bytes rather than measured ones. Clearing it keeps them out of
  // the next maximum, while the day's total stays.
  a->second_bytes.fill(0);
  a->window_rest = 0;
  return result;
}

void note(int kind, size_t n, time_t when) {
  if (arrays[kind])
    arrays[kind]->add(n, when);
}

}  // namespace

void bwhist_init_at(time_t now) {
  bwhist_free_all();
  for (auto &a : arrays)
    a = std::make_unique<bwhist_array_t>(now);
}

void bwhist_init(void) { bwhist_init_at(time(nullptr)); }

void bwhist_free_all(void) {
  for (auto &a : arrays)
    a.reset();
}

void bwhist_note_bytes_read(size_t n, time_t when, bool is_ipv6) {
  note(READ, n, when);
  if (is_ipv6)
    note(IPV6_READ, n, when);
}

void bwhist_note_bytes_written(size_t n, time_t when, bool is_ipv6) {
  note(WRITE, n, when);
  if (is_ipv6)
    note(IPV6_WRITE, n, when);
}

void bwhist_note_dir_bytes_read(size_t n, time_t when) {
  note(DIR_READ, n, when);
}

void bwhist_note_dir_bytes_written(size_t n, time_t when) {
  note(DIR_WRITE, n, when);
}

int bwhist_bandwidth_assess(void) {
  if (!arrays[READ] || !arrays[WRITE])
    return 0;
  const time_t min_report = get_options()->TestingMinTimeToReportBandwidth;
  const uint64_t r = arrays[READ]->largest_max(min_report);
  const uint64_t w = arrays[WRITE]->largest_max(min_report);
  // The slower direction sets the result: ten-second maxima of 5000000 bytes read and 3000000
  // written give 300000 bytes per second.
  return int(double(std::min(r, w)) / WINDOW);
}

char *bwhist_get_bandwidth_lines(void) {
  const uint64_t rate = get_options()->RelayBandwidthRate;
  std::string out;
  for (int kind = 0; kind < N_KINDS; ++kind) {
    const bwhist_array_t *a = arrays[kind].get();
    if (!a || a->n_filled == 0)
      continue;
    char end[ISO_TIME_LEN + 1];
    format_iso_time(end, a->period_end - PERIOD);
    std::string values;
    a->for_each_completed([&](int i) {
      uint64_t total = round_down_to_kb(a->day_totals[i]);
      if (rate)
        total = std::min(total, rate * uint64_t(PERIOD));
      if (!values.empty())
        values += ',';
      values += std::to_string(total);
    });
    out += std::string(kLineKeywords[kind]) + " " + end + " (" +
           std::to_string(PERIOD) + " s) " + values + "\n";
  }
  return out.empty() ? nullptr : vek_strdup(out.c_str());
}

void bwhist_update_state(or_state_t *state) {
  const time_t now = time(nullptr);
  if (server_mode(get_options())) {
    for (int kind = 0; kind < N_KINDS; ++kind) {
      if (arrays[kind])
        update_section(state, *arrays[kind], kind);
    }
    or_state_mark_dirty(state, now + 7200);
    return;
  }
  bool changed = false;
  for (int kind = 0; kind < N_KINDS; ++kind)
    clear_section(state, kind, &changed);
  if (changed)
    or_state_mark_dirty(state, now + (get_options()->AvoidDiskWrites ? 3600
                                                                      : 600));
}

int bwhist_load_state_at(or_state_t *state, time_t now, char **err) {
  // A state loaded before the start-up made the histories starts them
  // rather than ending the process.
  if (!arrays[READ])
    bwhist_init_at(now);
  int result = 0;
  for (int kind = 0; kind < N_KINDS; ++kind) {
    if (load_section(arrays[kind].get(), keys_of(state, kind), now) < 0)
      result = -1;
  }
  if (result < 0) {
    *err = vek_strdup("Parsing of bandwidth history values failed");
    // A failed section may leave its array partly replayed, so all six start afresh rather than
    // keep a history with gaps.
    bwhist_init_at(now);
  }
  return result;
}

int bwhist_load_state(or_state_t *state, char **err) {
  return bwhist_load_state_at(state, time(nullptr), err);
}
