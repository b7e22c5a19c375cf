// The active circuits of one EWMA multiplexer, least weighted count first.
// A binary heap of (count, record) pairs: ordering reads only the heap's
// own array, never the scattered records, and each record keeps its slot
// so that a circuit going quiet leaves without a search. Ties move as in
// smartlist's priority queue, so circuits with equal counts are served in
// the order they always were.
#pragma once

#include <cstdint>
#include <vector>

// One circuit's decaying count of cells sent on this multiplexer's channel.
struct cell_ewma_t {
  uint32_t last_adjusted_tick;  // the tick weighted_count is scaled to
  double weighted_count;
  unsigned for_prev_hop : 1;  // attached in direction IN
  int heap_index;             // slot in the active heap; -1 when out of it
};

class ewma_heap {
 public:
  int size() const { return int(slots_.size()); }
  cell_ewma_t *first() const {
    return slots_.empty() ? nullptr : slots_.front().ewma;
  }
  cell_ewma_t *at(int i) const { return slots_[size_t(i)].ewma; }

  // Adds EWMA (not in the heap) under its current weighted count.
  void add(cell_ewma_t *ewma) {
    slots_.push_back({ewma->weighted_count, ewma});
    sift_up(size() - 1, slots_.back());
  }
  // Removes EWMA, which must be in the heap.
  void remove(cell_ewma_t *ewma) { take(ewma->heap_index); }
  // Puts the first record back in place after its count grew: the same
  // layout as taking it out and adding it again, without reallocating.
  void requeue_first() {
    cell_ewma_t *ewma = slots_.front().ewma;
    take(0);
    add(ewma);
  }
  // Multiplies every count by FACTOR (the order is unchanged) and marks
  // the records as scaled to TICK.
  void scale(double factor, uint32_t tick) {
    for (slot &s : slots_) {
      s.ewma->weighted_count *= factor;
      s.ewma->last_adjusted_tick = tick;
      s.count = s.ewma->weighted_count;
    }
  }
  // The heap property, the slot numbers and the copied counts hold.
  bool is_consistent() const {
    for (int i = 0; i < size(); ++i) {
      const slot &s = slots_[size_t(i)];
      if (s.ewma->heap_index != i || s.count != s.ewma->weighted_count)
        return false;
      if (i > 0 && s.count < slots_[size_t((i - 1) / 2)].count)
        return false;
    }
    return true;
  }

 private:
  struct slot {
    double count;
    cell_ewma_t *ewma;
  };

  void put(int i, const slot &s) {
    slots_[size_t(i)] = s;
    s.ewma->heap_index = i;
  }
  void sift_up(int i, slot s) {
    while (i > 0) {
      const int parent = (i - 1) / 2;
      if (!(s.count < slots_[size_t(parent)].count))
        break;
      put(i, slots_[size_t(parent)]);
      i = parent;
    }
    put(i, s);
  }
  // A tie with a child moves S below it, as the list-based queue did.
  void sift_down(int i, slot s) {
    const int n = size();
    for (;;) {
      const int left = 2 * i + 1, right = left + 1;
      if (left >= n)
        break;
      int best = s.count < slots_[size_t(left)].count ? -1 : left;
      const double best_count =
          best < 0 ? s.count : slots_[size_t(left)].count;
      if (right < n && slots_[size_t(right)].count < best_count)
        best = right;
      if (best < 0)
        break;
      put(i, slots_[size_t(best)]);
      i = best;
    }
    put(i, s);
  }
  // Removes slot I; the last slot fills the hole and moves into place.
  void take(int i) {
    slots_[size_t(i)].ewma->heap_index = -1;
    const slot moved = slots_.back();
    slots_.pop_back();
    if (i == size())
      return;
    if (i > 0 && moved.count < slots_[size_t((i - 1) / 2)].count)
      sift_up(i, moved);
    else
      sift_down(i, moved);
  }

  std::vector<slot> slots_;
};
