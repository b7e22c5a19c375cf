// Scheduling, moving and cancelling timers must cost the same however many
// timers are pending.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "lib/evloop/timer_wheel.h"

namespace {

// Measures filing, cancelling and moving one timer while a chosen number of others stay pending in
// the wheel. The fixture gives every timer this empty callback and schedules all but the last,
// which the benchmarks then work on. The fixed seed gives the same pending timers in every run.
void noop_cb(vek_timer_t *, void *, const monotime_t *) {}

struct wheel_fixture {
  explicit wheel_fixture(size_t n_pending) : timers(n_pending + 1) {
    timer_wheel_init(&w);
    std::mt19937_64 rng(7);
    for (vek_timer_t &t : timers) {
      t = vek_timer_t{};
      t.callback = noop_cb;
    }
    for (size_t i = 0; i < n_pending; ++i)
      timer_wheel_schedule(&w, &timers[i], 0, 1 + rng() % 100000000);
  }
  timer_wheel_t w;
  std::vector<vek_timer_t> timers;
};

void BM_ScheduleAndCancel(benchmark::State &state) {
  wheel_fixture f(size_t(state.range(0)));
  vek_timer_t *t = &f.timers.back();
  uint64_t delay = 1;
  for (auto _ : state) {
    timer_wheel_file(&f.w, t, f.w.curtime + delay);
    timer_wheel_remove(&f.w, t);
    // Steps through varied delays from 1 to 1000003 at little cost: 1, 8, 57, 400 and so on.
    delay = delay * 7 % 1000003 + 1;
  }
}
BENCHMARK(BM_ScheduleAndCancel)->Arg(0)->Arg(1000)->Arg(100000);

void BM_Move(benchmark::State &state) {
  wheel_fixture f(size_t(state.range(0)));
  vek_timer_t *t = &f.timers.back();
  uint64_t delay = 1;
  for (auto _ : state) {
    // The timer is not removed first, so from the second iteration on this files one that is
    // already pending.
    timer_wheel_file(&f.w, t, f.w.curtime + delay);
    delay = delay * 7 % 1000003 + 1;
  }
}
BENCHMARK(BM_Move)->Arg(0)->Arg(1000)->Arg(100000);

}  // namespace
