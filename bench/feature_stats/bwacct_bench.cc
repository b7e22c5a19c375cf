// The per-transfer cost of counting bytes (accounting_add_bytes plus the
// bandwidth history's read and write notes), within one second and when
// every transfer starts a new second, beside a bare 64-bit add; and the
// start-up cost of loading five full days of history into all six kinds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "app/config/or_options_st.h"
#include "app/config/or_state_st.h"
#include "app/config/statefile.h"
#include "feature/hibernate/hibernate.h"
#include "feature/stats/bwhist.h"
#include "feature/stats/bwhist_internal.h"
#include "lib/confmgt/confmgt.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/process_options.h"

namespace {

// A fixed time keeps runs independent of the clock. It is 20797 * 86400, so it falls exactly on a
// day boundary.
constexpr time_t kNow = 1796860800;  // 2026-12-10 00:00:00 UTC
constexpr time_t kDay = 86400;

void setup_once() {
  static const bool done = [] {
    init_logging(1);
    or_options_t *o = install_process_options();
    o->ORPort_set = 1;
    // The cast comes before the shift because shifting a plain 32-bit int by 40 would be
    // undefined; the result is 2^40 bytes.
    o->AccountingMax = uint64_t(1) << 40;
    return true;
  }();
  (void)done;
}

// One transfer of 498 bytes read and 514 written goes to the accounting and to the history. WHEN
// reaches only the history, so the accounting call is identical in both transfer benchmarks.
void count_transfer(time_t when) {
  accounting_add_bytes(498, 514, 1);
  bwhist_note_bytes_read(498, when, false);
  bwhist_note_bytes_written(514, when, false);
}

void BM_CountTransferSameSecond(benchmark::State &state) {
  setup_once();
  // The history starts at the same second that every transfer carries, so time never advances
  // during the loop.
  bwhist_init_at(kNow);
  for (auto _ : state)
    count_transfer(kNow);
  state.SetItemsProcessed(state.iterations());
  bwhist_free_all();
}
BENCHMARK(BM_CountTransferSameSecond);

void BM_CountTransferNewSecond(benchmark::State &state) {
  setup_once();
  bwhist_init_at(kNow);
  // Incremented before use, so the first transfer is at kNow + 1 and every one opens a new second.
  // 86400 iterations thus cross a whole simulated day, and the average includes whatever the
  // history does at such boundaries.
  time_t when = kNow;
  for (auto _ : state)
    count_transfer(++when);
  state.SetItemsProcessed(state.iterations());
  bwhist_free_all();
}
BENCHMARK(BM_CountTransferNewSecond);

void BM_BareAdd(benchmark::State &state) {
  uint64_t total = 0;
  for (auto _ : state) {
    total += 498;
    // Forces the sum to exist after each addition; without it the compiler could fold the loop
    // into one multiplication.
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareAdd);

// Each element is its own heap copy of N, so the list can be released string by string, as
// replace_list does. The caller owns the result.
smartlist_t *six_numbers(const char *n) {
  smartlist_t *sl = smartlist_new();
  for (int i = 0; i < 6; ++i)
    smartlist_add(sl, vek_strdup(n));
  return sl;
}

// Puts WITH in place of the list in *FIELD.
void replace_list(smartlist_t **field, smartlist_t *with) {
  // The field may be null. Otherwise the strings are freed before the list that holds the pointers
  // to them. The field then owns WITH.
  if (*field) {
    for (char *s : smartlist_items<char>(*field))
      vek_free(s);
    smartlist_free(*field);
  }
  *field = with;
}

// A relay's state after five full days: five days and the current one,
// in every kind.
or_state_t *five_days_state() {
  // The caller owns the state and releases it with config_free and the same manager.
  auto *s = static_cast<or_state_t *>(config_new(get_state_mgr()));
  config_init(get_state_mgr(), s);
  // Holds addresses of the state's fields, so one loop can fill all six kinds and replace_list can
  // swap the list pointers in place.
  struct kind {
    time_t *ends;
    int *interval;
    smartlist_t **values, **maxima;
  } kinds[] = {
      {&s->BWHistoryReadEnds, &s->BWHistoryReadInterval,
       &s->BWHistoryReadValues, &s->BWHistoryReadMaxima},
      {&s->BWHistoryWriteEnds, &s->BWHistoryWriteInterval,
       &s->BWHistoryWriteValues, &s->BWHistoryWriteMaxima},
      {&s->BWHistoryIPv6ReadEnds, &s->BWHistoryIPv6ReadInterval,
       &s->BWHistoryIPv6ReadValues, &s->BWHistoryIPv6ReadMaxima},
      {&s->BWHistoryIPv6WriteEnds, &s->BWHistoryIPv6WriteInterval,
       &s->BWHistoryIPv6WriteValues, &s->BWHistoryIPv6WriteMaxima},
      {&s->BWHistoryDirReadEnds, &s->BWHistoryDirReadInterval,
       &s->BWHistoryDirReadValues, &s->BWHistoryDirReadMaxima},
      {&s->BWHistoryDirWriteEnds, &s->BWHistoryDirWriteInterval,
       &s->BWHistoryDirWriteValues, &s->BWHistoryDirWriteMaxima},
  };
  // The last interval ends at kNow + kDay, so six one-day entries reach back to kNow - 5 * kDay:
  // five finished days and the one starting at kNow.
  for (const kind &k : kinds) {
    *k.ends = kNow + kDay;
    *k.interval = int(kDay);
    // 88473600 is 86400 * 1024, a day at 1024 bytes per second.
    replace_list(k.values, six_numbers("88473600"));
    replace_list(k.maxima, six_numbers("9216"));
  }
  return s;
}

void BM_LoadFiveDays(benchmark::State &state) {
  setup_once();
  or_state_t *s = five_days_state();
  for (auto _ : state) {
    // Each load starts from a newly initialised history instead of adding to the previous one.
    // This set-up is part of the measured time.
    bwhist_init_at(kNow);
    char *err = nullptr;
    benchmark::DoNotOptimize(bwhist_load_state_at(s, kNow, &err));
  }
  state.SetItemsProcessed(state.iterations());
  bwhist_free_all();
  // One state serves every iteration, so it is freed only after the loop, together with the lists
  // placed in it.
  config_free(get_state_mgr(), s);
}
BENCHMARK(BM_LoadFiveDays)->Unit(benchmark::kMillisecond);

}  // namespace
