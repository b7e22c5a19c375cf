// The timer wheel on a clock stated in ticks.
#include "lib/evloop/timer_wheel.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "lib/malloc/malloc.h"

namespace {

// Runs a bare wheel with ticks passed in as plain numbers, so no test sleeps. Each timer made by
// new_timer() is recorded in owned_ and released in TearDown, whether or not it is still
// scheduled.
class TimerWheelTest : public ::testing::Test {
 protected:
  void SetUp() override { timer_wheel_init(&w_); }
  void TearDown() override {
    for (vek_timer_t *t : owned_)
      free_timer(t);
  }
  vek_timer_t *new_timer(timer_cb_fn_t cb = count_cb) {
    auto *t = vek_new_zero<vek_timer_t>();
    t->callback = cb;
    t->callback_arg = &fired_;
    owned_.push_back(t);
    return t;
  }
  // The wheel links to timers it does not own, so a timer has to be unlinked before its memory
  // goes. Removing an idle timer is allowed, which lets TearDown treat fired and pending timers
  // alike.
  void free_timer(vek_timer_t *t) {
    timer_wheel_remove(&w_, t);
    vek_free_(t);
  }
  static void count_cb(vek_timer_t *, void *arg, const monotime_t *) {
    ++*static_cast<int *>(arg);
  }

  timer_wheel_t w_;
  int fired_ = 0;
  std::vector<vek_timer_t *> owned_;
};

// Each level has 64 slots and covers 64 times the span of the one below. With the clock at 0,
// level 0 is indexed by the tick itself, while higher levels use the tick shifted right by 6 bits
// per level, minus one. So 64 gives (64 >> 6) - 1 = 0 on level 1, and 36000000 gives (36000000 >>
// 24) - 1 = 1 on level 4. Past 2^30 the index wraps: ((2^31 + 5) >> 24) - 1 = 127, masked to 63.
TEST_F(TimerWheelTest, FilingByDistance) {
  struct row {
    const char *name;
    uint64_t delay;
    int level;  // -1: the expired list
    int slot;
  } rows[] = {
      {"now", 0, -1, 0},
      {"one tick", 1, 0, 1},
      {"63 ticks", 63, 0, 63},
      {"64 ticks", 64, 1, 0},
      {"one second", 10000, 2, 1},  // (10000 >> 12) - 1
      {"one hour", 36000000, 4, 1},
      {"beyond 2^30", (uint64_t(1) << 31) + 5, 4, 127 & 63},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    vek_timer_t *t = new_timer();
    timer_wheel_schedule(&w_, t, 0, r.delay);
    // The exact tick is kept even where the slot is coarse or wrapped; refiling depends on it.
    EXPECT_EQ(t->expires, r.delay);
    timer_list_t *expected =
        r.level < 0 ? &w_.expired : &w_.wheel[r.level][r.slot];
    EXPECT_EQ(t->pending, expected);
    timer_wheel_remove(&w_, t);
    EXPECT_EQ(t->pending, nullptr);
  }
  // Emptying a slot must also clear its bit, so all the words are zero again once every row's
  // timer is removed.
  for (uint64_t bits : w_.pending)
    EXPECT_EQ(bits, 0u);
}

// UINT64_MAX is the answer for a wheel with nothing scheduled. A zero delay goes to the expired
// list, which makes the next expiry 0, and a run at the unchanged tick 0 still fires it.
TEST_F(TimerWheelTest, DueTimerMakesTheDriverRunAtOnce) {
  vek_timer_t *t = new_timer();
  EXPECT_EQ(timer_wheel_next_expiry(&w_), UINT64_MAX);
  EXPECT_TRUE(timer_wheel_schedule(&w_, t, 0, 0));
  EXPECT_EQ(timer_wheel_next_expiry(&w_), 0u);
  timer_wheel_run(&w_, 0, nullptr);
  EXPECT_EQ(fired_, 1);
  EXPECT_EQ(t->pending, nullptr);
}

// The return value tells the driver whether its current wakeup is too late. 500 on an empty wheel
// is a new earliest expiry, 5000 is not, and moving b to 10 is again.
TEST_F(TimerWheelTest, OnlyAnEarlierTimerAsksForRearming) {
  vek_timer_t *a = new_timer();
  vek_timer_t *b = new_timer();
  EXPECT_TRUE(timer_wheel_schedule(&w_, a, 0, 500));
  EXPECT_FALSE(timer_wheel_schedule(&w_, b, 0, 5000));
  EXPECT_TRUE(timer_wheel_schedule(&w_, b, 0, 10));
}

// Scheduling a pending timer moves it. The run to 249 passes the old tick 100 without firing, and
// the late run shows that no second entry was left behind.
TEST_F(TimerWheelTest, RescheduledTimerRunsOnceAtItsNewTick) {
  vek_timer_t *t = new_timer();
  timer_wheel_schedule(&w_, t, 0, 100);
  timer_wheel_schedule(&w_, t, 50, 200);  // now due at 250
  timer_wheel_run(&w_, 249, nullptr);
  EXPECT_EQ(fired_, 0);
  timer_wheel_run(&w_, 250, nullptr);
  EXPECT_EQ(fired_, 1);
  timer_wheel_run(&w_, 100000, nullptr);
  EXPECT_EQ(fired_, 1);
}

// The expiry lies beyond the 2^30 ticks the five levels span, so the timer has to be refiled on
// the way. Sleeps may be shorter than the time left but not longer, which is why the loop ends
// exactly on the due tick.
TEST_F(TimerWheelTest, FarTimerIsRefiledAndFiresOnTime) {
  const uint64_t due = (uint64_t(1) << 32) + 12345;
  vek_timer_t *t = new_timer();
  timer_wheel_schedule(&w_, t, 0, due);
  uint64_t now = 0;
  int wakeups = 0;
  while (fired_ == 0) {
    const uint64_t sleep = timer_wheel_next_expiry(&w_);
    ASSERT_LE(now + sleep, due);  // never sleeps past the expiry
    // Sleeps are capped at 36000000 ticks, so covering 2^32 takes at least 120 wakeups.
    now += std::min<uint64_t>(sleep, 36000000);
    timer_wheel_run(&w_, now, nullptr);
    ++wakeups;
    // Stops a wheel that keeps answering with zero or tiny sleeps from looping without end.
    ASSERT_LT(wakeups, 1000);
  }
  EXPECT_EQ(now, due);
}

// A short advance that wraps one level moves the next level's digit by
// one: the slot it leaves holds timers due in the block just entered and
// must be refiled, or they sleep a whole turn of that level.
TEST_F(TimerWheelTest, CarryIntoNextLevelRefilesTheSlotLeft) {
  // In the first row the timer is due at 60 + 65 = 125 and is filed on level 1 in slot (125 >> 6)
  // - 1 = 0, the slot of tick 60 itself. Running to 70 moves that digit from 0 to 1, so slot 0 has
  // to be refiled for 125 to be met. The second row does the same one level up: 4086 + 4099 =
  // 8185, and 8185 >> 12 is 1.
  struct row {
    const char *name;
    uint64_t start;  // tick the timer is scheduled at
    uint64_t delay;  // lands in the start's own slot of the level above
    uint64_t step;   // a tick just past that level's boundary
  } rows[] = {
      {"level 0 into level 1", 60, 65, 70},
      {"level 1 into level 2", 4086, 4099, 4100},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The previous row left the clock beyond this row's needs, so each row starts on a fresh
    // wheel. That is sound because forget_all below has already detached the old timer.
    timer_wheel_init(&w_);
    fired_ = 0;
    vek_timer_t *t = new_timer();
    const uint64_t due = r.start + r.delay;
    timer_wheel_schedule(&w_, t, r.start, r.delay);
    timer_wheel_run(&w_, r.step, nullptr);
    // For the first row the sleep may be at most 125 - 70 = 55 ticks; a timer left in the old slot
    // would give a longer one.
    EXPECT_LE(timer_wheel_next_expiry(&w_), due - r.step);
    timer_wheel_run(&w_, due - 1, nullptr);
    EXPECT_EQ(fired_, 0);
    timer_wheel_run(&w_, due, nullptr);
    EXPECT_EQ(fired_, 1);
    timer_wheel_forget_all(&w_);
  }
}

// One timer sits on the expired list and the other in a wheel slot, so both kinds of list have to
// be detached.
TEST_F(TimerWheelTest, ForgetAllLeavesTimersIdle) {
  vek_timer_t *a = new_timer();
  vek_timer_t *b = new_timer();
  timer_wheel_schedule(&w_, a, 0, 0);
  timer_wheel_schedule(&w_, b, 0, 99999);
  timer_wheel_forget_all(&w_);
  EXPECT_EQ(a->pending, nullptr);
  EXPECT_EQ(b->pending, nullptr);
  EXPECT_EQ(timer_wheel_next_expiry(&w_), UINT64_MAX);
}

// The property: on any schedule of runs, every timer that stays scheduled
// fires exactly once, in the first run at or after its tick and never
// before it, while callbacks reschedule, disable and free timers; and the
// driver's sleep never passes the earliest expiry.
class TimerWheelProperty {
 public:
  explicit TimerWheelProperty(uint64_t seed) : rng_(seed) {
    timer_wheel_init(&w_);
    for (size_t i = 0; i < kTimers; ++i)
      slots_.push_back(make_slot());
  }
  ~TimerWheelProperty() {
    for (slot_t &s : slots_)
      destroy(s);
  }

  // Out of eight draws, three schedule, one disables, one replaces and three run the wheel.
  // HasFailure() is tested in both loops because a failed ASSERT returns only from the helper it
  // is in.
  void run(int n_ops) {
    for (int op = 0; op < n_ops && !::testing::Test::HasFailure(); ++op) {
      switch (rng_() % 8) {
        case 0: case 1: case 2:
          schedule(pick(), w_.curtime);
          break;
        case 3:
          disable(pick());
          break;
        case 4:
          replace(pick());
          break;
        default:
          run_at(next_run_tick());
          break;
      }
      check_sleep_bound();
    }
    // Drain: everything still scheduled fires on time.
    while (!::testing::Test::HasFailure() && any_pending())
      run_at(w_.curtime + std::min<uint64_t>(timer_wheel_next_expiry(&w_),
                                             36000000));
  }

 private:
  static constexpr size_t kTimers = 200;
  // The test's own record of a timer, kept apart from the wheel's fields so that the two can be
  // compared.
  struct slot_t {
    vek_timer_t *t;
    bool pending;
    uint64_t due;
  };
  // Names the timer by index, so the argument stays valid when replace() swaps the timer in that
  // slot. Each one is allocated separately, because timers keep raw pointers to them while args_
  // grows.
  struct cb_arg_t {
    TimerWheelProperty *self;
    size_t index;
  };

  slot_t make_slot() {
    auto *t = vek_new_zero<vek_timer_t>();
    t->callback = on_fire;
    // slots_.size() is read before the caller appends the new slot, so it equals that slot's
    // index.
    args_.push_back(std::make_unique<cb_arg_t>(cb_arg_t{this, slots_.size()}));
    t->callback_arg = args_.back().get();
    return {t, false, 0};
  }
  void destroy(slot_t &s) {
    timer_wheel_remove(&w_, s.t);
    vek_free(s.t);
  }
  size_t pick() { return rng_() % kTimers; }

  // The ranges follow the level spans: 64, 64^2 and 64^3 = 2^18, then 2^26 to reach level 4 and
  // 2^33 to pass the whole wheel. A uniform draw over the largest range would hardly ever hit the
  // lower levels.
  uint64_t random_delay() {
    switch (rng_() % 6) {
      case 0: return 0;
      case 1: return rng_() % 64;
      case 2: return rng_() % 4096;
      case 3: return rng_() % (1u << 18);
      case 4: return rng_() % (uint64_t(1) << 26);
      default: return rng_() % (uint64_t(1) << 33);
    }
  }
  uint64_t next_run_tick() {
    const uint64_t cur = w_.curtime;
    switch (rng_() % 4) {
      case 0: return cur;
      case 1: return cur + rng_() % 200;
      case 2: return cur + rng_() % (uint64_t(1) << 24);
      default:  // like the driver: at the earliest expiry, at most 1h away
        return cur + std::min<uint64_t>(timer_wheel_next_expiry(&w_),
                                        36000000);
    }
  }

  void schedule(size_t i, uint64_t now) {
    const uint64_t delay = random_delay();
    timer_wheel_schedule(&w_, slots_[i].t, now, delay);
    slots_[i].pending = true;
    slots_[i].due = now + delay;
  }
  void disable(size_t i) {
    timer_wheel_remove(&w_, slots_[i].t);
    slots_[i].pending = false;
  }
  // Frees the timer even when it is pending, so a link left in the wheel would point at freed
  // memory. The new timer reuses the callback argument of the same index.
  void replace(size_t i) {
    destroy(slots_[i]);
    vek_timer_t *t = vek_new_zero<vek_timer_t>();
    t->callback = on_fire;
    t->callback_arg = args_[i].get();
    slots_[i] = {t, false, 0};
  }

  void run_at(uint64_t tick) {
    // Set before the run, because the callbacks read it as the current tick.
    run_tick_ = tick;
    timer_wheel_run(&w_, tick, nullptr);
    for (size_t i = 0; i < kTimers; ++i) {
      if (slots_[i].pending) {
        // Strictly greater: a timer that a callback schedules with delay 0 is due at this very
        // tick and must fire before the run returns.
        ASSERT_GT(slots_[i].due, tick) << "timer " << i << " missed its run";
      }
    }
  }

  static void on_fire(vek_timer_t *t, void *arg, const monotime_t *) {
    auto *a = static_cast<cb_arg_t *>(arg);
    a->self->fired(t, a->index);
  }
  void fired(vek_timer_t *t, size_t i) {
    slot_t &s = slots_[i];
    ASSERT_EQ(s.t, t);
    ASSERT_TRUE(s.pending) << "timer " << i << " fired while idle";
    ASSERT_LE(s.due, run_tick_) << "timer " << i << " fired early";
    // The wheel unlinks a timer before calling back, which lets the callback schedule or free that
    // same timer.
    ASSERT_EQ(t->pending, nullptr);
    // Cleared before the random action, which may schedule this slot again; clearing it later
    // would lose that. The timer itself is not touched after the action, since replace() may have
    // freed it.
    s.pending = false;
    ++n_fired_;
    // Callbacks act on the wheel too, at the tick of the run.
    switch (rng_() % 6) {
      case 0: schedule(i, run_tick_); break;  // itself again
      case 1: schedule(pick(), run_tick_); break;
      case 2: disable(pick()); break;
      case 3: replace(pick()); break;  // possibly itself
      default: break;
    }
  }

  bool any_pending() const {
    for (const slot_t &s : slots_) {
      if (s.pending)
        return true;
    }
    return false;
  }
  void check_sleep_bound() {
    const uint64_t sleep = timer_wheel_next_expiry(&w_);
    for (size_t i = 0; i < kTimers; ++i) {
      const slot_t &s = slots_[i];
      if (!s.pending)
        continue;
      // A timer that is already due allows no sleep, and the test also keeps the unsigned
      // subtraction from wrapping.
      const uint64_t until = s.due > w_.curtime ? s.due - w_.curtime : 0;
      ASSERT_LE(sleep, until) << "driver would oversleep timer " << i;
    }
  }

  std::mt19937_64 rng_;
  timer_wheel_t w_;
  std::vector<slot_t> slots_;
  std::vector<std::unique_ptr<cb_arg_t>> args_;
  uint64_t run_tick_ = 0;

 public:
  int n_fired_ = 0;
};

TEST(TimerWheelPropertyTest, RandomOperationsFireEachTimerOnceOnTime) {
  // The generator's sequence is fixed by its seed, so the seed in a failure's trace is enough to
  // repeat the run.
  for (uint64_t seed : {1u, 2u, 3u, 42u, 2024u}) {
    SCOPED_TRACE(seed);
    TimerWheelProperty prop(seed);
    prop.run(20000);
    // Enough firings for the property to mean something.
    EXPECT_GT(prop.n_fired_, 5000);
  }
}

}  // namespace
