// The generic chained hash table shared by every module: elements embed
// the table's link field (ht_entry), so the table allocates nothing but its
// bucket array. Hashes are cached in the links, bucket counts are primes
// from 53 up, and the table grows when an insertion would pass the load
// limit (0.6 unless an instance says otherwise); it never shrinks except
// through clearing.
//
// An instance names its element type, link member, hash and equality:
//
//   struct thing_t { ht_entry<thing_t> node; int id; };
//   uint32_t thing_hash(const thing_t *t);
//   bool things_eq(const thing_t *a, const thing_t *b);
//   using thing_map = ht_impl<thing_t, &thing_t::node, thing_hash, things_eq>;
//   ht_head<thing_t> head;  // empty; no allocation until the first insert
//   thing_map::insert(&head, elm);
//
// The table never owns its elements; HT_CLEAR frees only the bucket array.
// During a walk, only removal through next_rmv is allowed: an insertion may
// rebuild the table. No lock: the owner of the table serialises its use.
#pragma once

#include <array>
#include <cstdint>

#include "lib/malloc/malloc.h"

// The link field embedded in each element.
template <typename T>
struct ht_entry {
  T *hte_next = nullptr;  // next element of the bucket; NULL at the end
  uint32_t hte_hash = 0;  // the element's hash, cached at insertion
};

// The table head. The default value is the empty table.
template <typename T>
struct ht_head {
  T **hth_table = nullptr;         // bucket heads; owned; NULL while empty
  uint32_t hth_table_length = 0;   // 0 or one of HT_PRIMES
  uint32_t hth_n_entries = 0;
  uint32_t hth_grow_limit = 0;     // count at which an insertion grows
  int32_t hth_prime_slot = -1;     // index of the length in HT_PRIMES
};

inline constexpr std::array<uint32_t, 24> HT_PRIMES = {
    53,       97,       193,      389,       769,       1543,
    3079,     6151,     12289,    24593,     49157,     98317,
    196613,   393241,   786433,   1572869,   3145739,   6291469,
    12582917, 25165843, 50331653, 100663319, 201326611, 402653189};

template <typename T, ht_entry<T> T::*Link, uint32_t (*Hash)(const T *),
          bool (*Eq)(const T *, const T *), double LoadLimit = 0.6>
class ht_impl {
 public:
  using head_t = ht_head<T>;

  // The element equal to PROBE, or NULL.
  static T *find(const head_t *head, const T *probe) {
    T *const *p = find_link(head, probe, Hash(probe));
    return p ? *p : nullptr;
  }

  // Links ELM at the head of its bucket. No duplicate check.
  static void insert(head_t *head, T *elm) {
    grow_for_insert(head);
    const uint32_t h = Hash(elm);
    ht_entry<T> &link = elm->*Link;
    link.hte_hash = h;
    T **bucket = &head->hth_table[h % head->hth_table_length];
    link.hte_next = *bucket;
    *bucket = elm;
    ++head->hth_n_entries;
  }

  // Returns the element equal to PROBE; when there is none, links make()
  // (a new element equal to PROBE) at the end of its bucket and returns it.
  template <typename MakeFn>
  static T *find_or_insert(head_t *head, const T *probe, MakeFn make) {
    grow_for_insert(head);
    const uint32_t h = Hash(probe);
    T **p = &head->hth_table[h % head->hth_table_length];
    for (; *p; p = &((*p)->*Link).hte_next) {
      if (Eq(*p, probe))
        return *p;
    }
    T *elm = make();
    (elm->*Link).hte_hash = h;
    (elm->*Link).hte_next = nullptr;
    *p = elm;
    ++head->hth_n_entries;
    return elm;
  }

  // Unlinks and returns the element equal to PROBE, or NULL.
  static T *remove(head_t *head, const T *probe) {
    T **p = find_link(head, probe, Hash(probe));
    if (!p)
      return nullptr;
    T *elm = *p;
    *p = (elm->*Link).hte_next;
    (elm->*Link).hte_next = nullptr;
    --head->hth_n_entries;
    return elm;
  }

  // Walks: a position is the link that points at the current element; NULL
  // when the walk is over.
  static T **start(head_t *head) { return first_nonempty_from(head, 0); }

  static T **next(head_t *head, T **cur) {
    ht_entry<T> &link = (*cur)->*Link;
    if (link.hte_next)
      return &link.hte_next;
    return first_nonempty_from(head, link.hte_hash % head->hth_table_length + 1);
  }

  // Unlinks the current element (the caller disposes of it) and moves on.
  static T **next_rmv(head_t *head, T **cur) {
    T *elm = *cur;
    const uint32_t h = (elm->*Link).hte_hash;
    *cur = (elm->*Link).hte_next;
    (elm->*Link).hte_next = nullptr;
    --head->hth_n_entries;
    if (*cur)
      return cur;
    return first_nonempty_from(head, h % head->hth_table_length + 1);
  }

  // Makes the table large enough for SIZE elements.
  static void HT_GROW(head_t *head, uint32_t size) {
    const int32_t last = int32_t(HT_PRIMES.size()) - 1;
    if (head->hth_prime_slot == last || head->hth_grow_limit > size)
      return;
    int32_t slot = head->hth_prime_slot;
    do {
      ++slot;
    } while (grow_limit_of(HT_PRIMES[slot]) <= size && slot < last);
    const uint32_t new_len = HT_PRIMES[slot];
    auto **new_table = static_cast<T **>(vek_calloc(new_len, sizeof(T *)));
    for (uint32_t b = 0; b < head->hth_table_length; ++b) {
      T *elm = head->hth_table[b];
      while (elm) {
        ht_entry<T> &link = elm->*Link;
        T *following = link.hte_next;
        T **bucket = &new_table[link.hte_hash % new_len];
        link.hte_next = *bucket;
        *bucket = elm;
        elm = following;
      }
    }
    vek_free(head->hth_table);
    head->hth_table = new_table;
    head->hth_table_length = new_len;
    head->hth_grow_limit = grow_limit_of(new_len);
    head->hth_prime_slot = slot;
  }

  // Frees the bucket array and empties the head; elements are untouched.
  static void HT_CLEAR(head_t *head) {
    vek_free(head->hth_table);
    *head = head_t{};
  }

  // 0 when the table is consistent, else a code naming the first fault:
  // 1 empty length with other state, 2 length without array, slot or limit,
  // 3 more entries than the limit, 4 length not the recorded prime, 5 wrong
  // limit, 1000+b a wrong cached hash in bucket b, 10000+b an element in
  // the wrong bucket b, 6 a count that differs from the elements found.
  static int HT_REP_IS_BAD_(const head_t *head) {
    const uint32_t len = head->hth_table_length;
    if (len == 0) {
      const bool empty = !head->hth_table && !head->hth_n_entries &&
                         !head->hth_grow_limit && head->hth_prime_slot == -1;
      return empty ? 0 : 1;
    }
    if (!head->hth_table || head->hth_prime_slot < 0 || !head->hth_grow_limit)
      return 2;
    if (head->hth_n_entries > head->hth_grow_limit)
      return 3;
    if (size_t(head->hth_prime_slot) >= HT_PRIMES.size() ||
        len != HT_PRIMES[head->hth_prime_slot])
      return 4;
    if (head->hth_grow_limit != grow_limit_of(len))
      return 5;
    uint32_t n = 0;
    for (uint32_t b = 0; b < len; ++b) {
      for (const T *elm = head->hth_table[b]; elm;
           elm = (elm->*Link).hte_next) {
        if ((elm->*Link).hte_hash != Hash(elm))
          return 1000 + int(b);
        if ((elm->*Link).hte_hash % len != b)
          return 10000 + int(b);
        ++n;
      }
    }
    return n == head->hth_n_entries ? 0 : 6;
  }

 private:
  static uint32_t grow_limit_of(uint32_t len) {
    return uint32_t(len * LoadLimit);
  }

  static void grow_for_insert(head_t *head) {
    if (!head->hth_table || head->hth_n_entries >= head->hth_grow_limit)
      HT_GROW(head, head->hth_n_entries + 1);
  }

  // The link that points at the element equal to PROBE (hash H), or NULL.
  static T **find_link(const head_t *head, const T *probe, uint32_t h) {
    if (!head->hth_table)
      return nullptr;
    T **p = &head->hth_table[h % head->hth_table_length];
    for (; *p; p = &((*p)->*Link).hte_next) {
      if (Eq(*p, probe))
        return p;
    }
    return nullptr;
  }

  static T **first_nonempty_from(head_t *head, uint32_t bucket) {
    for (uint32_t b = bucket; b < head->hth_table_length; ++b) {
      if (head->hth_table[b])
        return &head->hth_table[b];
    }
    return nullptr;
  }
};
