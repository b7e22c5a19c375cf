/*
 * Exercises the smartlist priority queue with jobs that record their own heap position. The
 * fixture wraps each queue call so that the heap checker runs right after it, and a broken order
 * or stale index shows at the step that caused it. Fixed cases cover equal priorities and removal
 * from each slot, a long random run is compared with a multimap, and death tests cover misuse. The
 * queue holds bare pointers, so jobs belong to the tests.
 */
#include <cstddef>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "lib/container/smartlist.h"

namespace {

struct job {
  int priority;
  // The queue updates this field through the byte offset IDX; -1 means the job is in no heap.
  int heap_index = -1;
};

// The smallest priority pops first. Comparing rather than subtracting cannot overflow for
// far-apart priorities.
int compare_jobs(const void *a, const void *b) {
  int x = static_cast<const job *>(a)->priority;
  int y = static_cast<const job *>(b)->priority;
  return x < y ? -1 : x > y ? 1 : 0;
}

constexpr ptrdiff_t IDX = offsetof(job, heap_index);

class Pqueue : public ::testing::Test {
 protected:
  void TearDown() override { smartlist_free(heap); }
  void add(job *j) {
    smartlist_pqueue_add(heap, compare_jobs, IDX, j);
    smartlist_pqueue_assert_ok(heap, compare_jobs, IDX);
  }
  job *pop() {
    auto *j = static_cast<job *>(smartlist_pqueue_pop(heap, compare_jobs, IDX));
    smartlist_pqueue_assert_ok(heap, compare_jobs, IDX);
    return j;
  }
  void remove(job *j) {
    smartlist_pqueue_remove(heap, compare_jobs, IDX, j);
    smartlist_pqueue_assert_ok(heap, compare_jobs, IDX);
  }

  smartlist_t *heap = smartlist_new();
};

TEST_F(Pqueue, EqualItemsAllPop) {
  job jobs[3] = {{5}, {5}, {5}};
  for (job &j : jobs)
    add(&j);
  for (int i = 0; i < 3; ++i) {
    job *j = pop();
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->priority, 5);
    EXPECT_EQ(j->heap_index, -1);
  }
  EXPECT_EQ(smartlist_len(heap), 0);
}

TEST_F(Pqueue, RemoveFromEveryPosition) {
  for (int victim = 0; victim < 9; ++victim) {
    SCOPED_TRACE(victim);
    job jobs[9];
    for (int i = 0; i < 9; ++i) {
      // 7 and 9 share no factor, so the priorities are a permutation of 0 to 8: 0, 7, 5, 3, 1, 8,
      // 6, 4, 2.
      jobs[i].priority = (i * 7) % 9;
      add(&jobs[i]);
    }
    remove(&jobs[victim]);
    EXPECT_EQ(jobs[victim].heap_index, -1);
    int last = -1;
    while (smartlist_len(heap)) {
      job *j = pop();
      EXPECT_NE(j, &jobs[victim]);
      EXPECT_GE(j->priority, last);
      last = j->priority;
    }
  }
}

// Random adds, pops and removals against a reference multiset; the heap
// checker runs after every step.
TEST_F(Pqueue, RandomOperationsKeepOrder) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(12345);
  std::vector<job> pool(300);
  std::vector<job *> in_heap;
  std::multimap<int, job *> reference;
  size_t next_free = 0;
  for (int step = 0; step < 2000; ++step) {
    int op = static_cast<int>(rng() % 3);
    // Each pool job is added at most once. When the pool is used up, op 0 falls through to the
    // removal branch, and with an empty heap the step does nothing.
    if ((op == 0 || in_heap.empty()) && next_free < pool.size()) {
      job *j = &pool[next_free++];
      j->priority = static_cast<int>(rng() % 50);
      add(j);
      in_heap.push_back(j);
      reference.emplace(j->priority, j);
    } else if (op == 1 && !in_heap.empty()) {
      job *j = pop();
      // Only priorities are compared, because equal ones may pop in any order; the scan below then
      // drops exactly the popped pointer.
      ASSERT_EQ(j->priority, reference.begin()->first);
      for (auto it = reference.begin(); it != reference.end(); ++it) {
        if (it->second == j) {
          reference.erase(it);
          break;
        }
      }
      std::erase(in_heap, j);
    } else if (!in_heap.empty()) {
      job *j = in_heap[rng() % in_heap.size()];
      remove(j);
      EXPECT_EQ(j->heap_index, -1);
      for (auto it = reference.begin(); it != reference.end(); ++it) {
        if (it->second == j) {
          reference.erase(it);
          break;
        }
      }
      std::erase(in_heap, j);
    }
    ASSERT_EQ(static_cast<size_t>(smartlist_len(heap)), reference.size());
  }
}

TEST(PqueueDeathTest, MisuseIsFatal) {
  smartlist_t *heap = smartlist_new();
  EXPECT_DEATH(smartlist_pqueue_pop(heap, compare_jobs, IDX), "num_used");
  // Its index is still -1, which is what the removal check stops on.
  job outside{1};
  EXPECT_DEATH(smartlist_pqueue_remove(heap, compare_jobs, IDX, &outside),
               "idx >= 0");
  smartlist_free(heap);
}

}  // namespace
