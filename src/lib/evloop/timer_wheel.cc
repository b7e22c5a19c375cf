/*
 * Keeps timers in slots that grow coarser with distance, so that filing and removal take constant
 * time. Filing picks a level from the distance to the current tick and a slot from the expiry.
 * Advancing empties the slots passed, sets the new tick and files their timers again, which moves
 * them to finer levels or onto the expired list. The run then calls the expired ones. A pending
 * bit must stay set exactly while its slot has timers, since both advancing and the search for the
 * next expiry trust the bits.
 */
#include "lib/evloop/timer_wheel.h"

#include <algorithm>
#include <bit>
#include <iterator>

namespace {

constexpr uint64_t SLOT_MASK = TIMER_WHEEL_LEN - 1;

// An empty list's last link points into the list itself, so a list must not be copied or moved
// once initialised.
void list_init(timer_list_t *l) {
  l->first = nullptr;
  l->last = &l->first;
}

bool list_empty(const timer_list_t *l) { return !l->first; }

void list_append(timer_list_t *l, vek_timer_t *t) {
  t->next = nullptr;
  t->prevp = l->last;
  *l->last = t;
  l->last = &t->next;
  t->pending = l;
}

// The timer must be on a list. Since prevp addresses the link that leads to it, whether that is
// the list head or a neighbour's next, no search is needed.
void list_unlink(vek_timer_t *t) {
  timer_list_t *l = t->pending;
  if (t->next)
    t->next->prevp = t->prevp;
  else
    l->last = t->prevp;
  *t->prevp = t->next;
  t->next = nullptr;
  t->prevp = nullptr;
  t->pending = nullptr;
}

// Moves every timer of FROM, in order, to the end of TO.
void list_concat(timer_list_t *to, timer_list_t *from) {
  while (vek_timer_t *t = from->first) {
    list_unlink(t);
    list_append(to, t);
  }
}

// Distances 1 to 63 give level 0, 64 to 4095 level 1, and so on, six bits per level.
int level_of(uint64_t distance) {
  const uint64_t r = std::min(distance, TIMER_WHEEL_MAX_DIST);
  return (std::bit_width(r) - 1) / TIMER_WHEEL_BITS;
}

// Above level 0 the slot is one behind the digit, so it is emptied as its range begins. From tick
// 0, expiry 200 goes to level 1 with digit 3, hence slot 2. That slot is due at tick 192, when the
// timer is filed again 8 ticks ahead, in level 0.
int slot_of(int level, uint64_t expires) {
  const uint64_t digit = expires >> (level * TIMER_WHEEL_BITS);
  return int((level ? digit - 1 : digit) & SLOT_MASK);
}

// The slots of one level that a move from tick CUR to tick NOW passes,
// ELAPSED being the ticks this level must account for.
uint64_t passed_slots(int level, uint64_t cur, uint64_t now,
                      uint64_t elapsed) {
  const int shift = level * TIMER_WHEEL_BITS;
  if ((elapsed >> shift) > SLOT_MASK)
    return ~uint64_t(0);
  const int n = int(elapsed >> shift);
  const int o = int((cur >> shift) & SLOT_MASK);
  const int m = int((now >> shift) & SLOT_MASK);
  const uint64_t run = (uint64_t(1) << n) - 1;
  // One run counts forward from the old slot and one backward to the new, because the division can
  // fall short. On level 1, going from tick 60 to 130 gives n = 1, o = 0 and m = 2: the runs add
  // slots 0 and 1, and the last term adds 2.
  return std::rotl(run, o) | std::rotr(std::rotl(run, m), n) |
         (uint64_t(1) << m);
}

}  // namespace

void timer_wheel_init(timer_wheel_t *w) {
  for (auto &level : w->wheel) {
    for (timer_list_t &slot : level)
      list_init(&slot);
  }
  list_init(&w->expired);
  std::fill(std::begin(w->pending), std::end(w->pending), 0);
  w->curtime = 0;
}

void timer_wheel_forget_all(timer_wheel_t *w) {
  for (auto &level : w->wheel) {
    for (timer_list_t &slot : level) {
      while (slot.first)
        list_unlink(slot.first);
    }
  }
  while (w->expired.first)
    list_unlink(w->expired.first);
  std::fill(std::begin(w->pending), std::end(w->pending), 0);
}

void timer_wheel_remove(timer_wheel_t *w, vek_timer_t *t) {
  timer_list_t *l = t->pending;
  if (!l)
    return;
  list_unlink(t);
  // The expired list has no pending bit, and a slot that still holds timers must keep its own.
  if (l == &w->expired || !list_empty(l))
    return;
  // The slots are numbered through the whole array: index 133 is level 2, slot 5.
  const auto idx = size_t(l - &w->wheel[0][0]);
  w->pending[idx / TIMER_WHEEL_LEN] &=
      ~(uint64_t(1) << (idx % TIMER_WHEEL_LEN));
}

void timer_wheel_file(timer_wheel_t *w, vek_timer_t *t, uint64_t expires) {
  timer_wheel_remove(w, t);
  t->expires = expires;
  if (expires <= w->curtime) {
    list_append(&w->expired, t);
    return;
  }
  const int level = level_of(expires - w->curtime);
  const int slot = slot_of(level, expires);
  list_append(&w->wheel[level][slot], t);
  w->pending[level] |= uint64_t(1) << slot;
}

void timer_wheel_advance(timer_wheel_t *w, uint64_t now) {
  now = std::max(now, w->curtime);
  uint64_t elapsed = now - w->curtime;
  // Timers are collected first and filed only after the tick has moved. Filing them inside the
  // loop could put one back into a slot being emptied.
  timer_list_t todo;
  list_init(&todo);
  for (int level = 0; level < TIMER_WHEEL_NUM; ++level) {
    const uint64_t passed = passed_slots(level, w->curtime, now, elapsed);
    while (const uint64_t due = passed & w->pending[level]) {
      const int slot = std::countr_zero(due);
      list_concat(&todo, &w->wheel[level][slot]);
      w->pending[level] &= ~(uint64_t(1) << slot);
    }
    if (!(passed & 1))
      break;  // this level did not wrap: the ones above did not move
    // Crossing a boundary moves the next level by a slot even if few ticks went by. From tick 60
    // to 70 only 10 ticks elapse, but 64 was crossed, so level 1 must count 64.
    elapsed = std::max(elapsed, uint64_t(TIMER_WHEEL_LEN)
                                    << (level * TIMER_WHEEL_BITS));
  }
  w->curtime = now;
  while (vek_timer_t *t = todo.first) {
    list_unlink(t);
    timer_wheel_file(w, t, t->expires);
  }
}

uint64_t timer_wheel_next_expiry(const timer_wheel_t *w) {
  if (!list_empty(&w->expired))
    return 0;
  uint64_t best = UINT64_MAX;
  for (int level = 0; level < TIMER_WHEEL_NUM; ++level) {
    if (!w->pending[level])
      continue;
    const int shift = level * TIMER_WHEEL_BITS;
    const int digit = int((w->curtime >> shift) & SLOT_MASK);
    // Rotating puts the current slot at bit 0, so the lowest set bit gives the distance in slots,
    // wrap included.
    const uint64_t k = uint64_t(std::countr_zero(std::rotr(w->pending[level],
                                                           digit)));
    uint64_t ticks = k;
    if (level > 0) {
      const uint64_t level_len = uint64_t(1) << shift;  // 64^level
      // Counts to the tick at which the slot is emptied, not to the expiry. For the timer due at
      // 200, seen from tick 0, k is 2 and the result 3 * 64 = 192.
      ticks = (k + 1) * level_len - (w->curtime & (level_len - 1));
    }
    best = std::min(best, ticks);
  }
  return best;
}

bool timer_wheel_schedule(timer_wheel_t *w, vek_timer_t *t, uint64_t now,
                          uint64_t delay) {
  timer_wheel_advance(w, now);
  // Must be taken before T is filed, or T would be compared with itself.
  const uint64_t earliest = timer_wheel_next_expiry(w);
  timer_wheel_file(w, t, w->curtime + delay);
  return delay < earliest;
}

void timer_wheel_run(timer_wheel_t *w, uint64_t now,
                     const monotime_t *now_time) {
  timer_wheel_advance(w, now);
  while (vek_timer_t *t = w->expired.first) {
    // The head is read afresh each round and T is not touched after its callback, so a callback
    // may free T or remove others. Timers it makes due at once run in this same loop.
    list_unlink(t);
    t->callback(t, t->callback_arg, now_time);
  }
}
