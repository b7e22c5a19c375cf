// The byte loops never stop early and turn their accumulated differences
// into results arithmetically, without branching on data.
#include "lib/ctime/di_ops.h"

#include <cstring>

#include "lib/err/vekerr.h"
#include "lib/malloc/malloc.h"

namespace {

// 1 when D is 0, else 0, without a branch.
inline int byte_is_zero(uint8_t d) {
  // Only 0 wraps: 0 - 1 is 0xffffffff, whose bit 8 is set, so the result is 1. For 1 to 255 the
  // difference is 0 to 254 and bit 8 stays clear.
  return int(((unsigned(d) - 1) >> 8) & 1);
}

// All ones when FLAG is true, all zeros otherwise.
template <typename T>
inline T mask_of(bool flag) {
  // Narrow types are promoted to int before subtracting, so the outer cast brings -1 back to T,
  // for example 0xff for uint8_t.
  return T(T(0) - T(flag));
}

}  // namespace

int vek_memeq(const void *a, const void *b, size_t n) {
  const auto *pa = static_cast<const uint8_t *>(a);
  const auto *pb = static_cast<const uint8_t *>(b);
  uint8_t any_difference = 0;
  for (size_t i = 0; i < n; ++i)
    any_difference |= uint8_t(pa[i] ^ pb[i]);
  return byte_is_zero(any_difference);
}

int vek_memcmp(const void *a, const void *b, size_t n) {
  // The first differing byte decides; later bytes are examined all the same.
  const auto *pa = static_cast<const uint8_t *>(a);
  const auto *pb = static_cast<const uint8_t *>(b);
  int result = 0;
  int decided = 0;
  for (size_t i = 0; i < n; ++i) {
    int diff = int(pa[i]) - int(pb[i]);
    // diff lies in -255..255, so the shift leaves only copies of the sign bit. For bytes 3 and 5,
    // diff is -2, lt is -1 and gt is 2 >> 8 = 0.
    int lt = diff >> 8;         // -1 when pa[i] < pb[i], else 0
    int gt = (-diff) >> 8;      // -1 when pa[i] > pb[i], else 0
    // lt - gt is -1, 0 or 1. Once a byte has differed, decided is all ones and its complement
    // masks out whatever later bytes add.
    result |= (lt - gt) & ~decided;
    decided |= lt | gt;
  }
  return result;
}

int safe_mem_is_zero(const void *p, size_t n) {
  const auto *bytes = static_cast<const uint8_t *>(p);
  uint8_t any_set = 0;
  for (size_t i = 0; i < n; ++i)
    any_set |= bytes[i];
  return byte_is_zero(any_set);
}

void memcpy_if_true_timei(bool flag, void *dest, const void *src, size_t n) {
  auto *d = static_cast<uint8_t *>(dest);
  const auto *s = static_cast<const uint8_t *>(src);
  const uint8_t take = mask_of<uint8_t>(flag);
  for (size_t i = 0; i < n; ++i)
    d[i] = uint8_t((s[i] & take) | (d[i] & ~take));
}

int select_array_member_cumulative_timei(const uint64_t *entries,
                                         int n_entries, uint64_t total,
                                         uint64_t rand_val) {
  uint64_t total_so_far = 0;
  int n_chosen = 0;
  int i_chosen = -1;
  for (int i = 0; i < n_entries; ++i) {
    // With weights {2, 3} and rand_val 2, the sums are 2 (no hit, as 2 < 2 is false) and 5 (hit,
    // index 1). The sums must not exceed INT64_MAX, or the replaced rand_val could hit a second
    // time and fail the n_chosen check.
    total_so_far += entries[i];
    bool hit = rand_val < total_so_far;
    const uint64_t m64 = mask_of<uint64_t>(hit);
    const unsigned m32 = mask_of<unsigned>(hit);
    i_chosen = int((unsigned(i) & m32) | (unsigned(i_chosen) & ~m32));
    n_chosen += int(hit);
    // Once chosen, no later entry may qualify.
    rand_val = (uint64_t(INT64_MAX) & m64) | (rand_val & ~m64);
  }
  raw_assert(total_so_far == total);
  raw_assert(n_chosen == 1);
  raw_assert(i_chosen >= 0);
  raw_assert(i_chosen < n_entries);
  return i_chosen;
}

void *dimap_search(const dimap_t *map, const uint8_t *key, void *dflt) {
  uintptr_t result = reinterpret_cast<uintptr_t>(dflt);
  for (const dimap_t *e = map; e; e = e->next) {
    const uintptr_t m = mask_of<uintptr_t>(vek_memeq(e->key, key, 32));
    // There is no early exit on a match. A second match would replace the first, but
    // dimap_add_entry refuses duplicate keys.
    result = (reinterpret_cast<uintptr_t>(e->val) & m) | (result & ~m);
  }
  return reinterpret_cast<void *>(result);
}

void dimap_add_entry(dimap_t **map, const uint8_t *key, void *val) {
  void *old_val = dimap_search(*map, key, nullptr);
  // Null can stand for "absent" here only because null values are refused as well.
  raw_assert(! old_val);
  raw_assert(val);
  auto *entry = vek_new_zero<dimap_t>();
  memcpy(entry->key, key, sizeof(entry->key));
  entry->val = val;
  entry->next = *map;
  *map = entry;
}

void dimap_free_(dimap_t *map, void (*free_fn)(void *)) {
  while (map) {
    dimap_t *next = map->next;
    if (free_fn)
      free_fn(map->val);
    // The key is cleared before its memory is released; next was read beforehand because this
    // erases the link too.
    memwipe(map, 0, sizeof(*map));
    vek_free_(map);
    map = next;
  }
}
