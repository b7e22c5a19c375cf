// Chunk layout: a 24-byte header (next chunk, usable size, next free byte),
// the usable memory, then a 4-byte sentinel right after the last usable
// byte. Allocations are rounded up to 8 bytes.
#include "lib/memarea/memarea.h"

#include <cstdint>
#include <cstring>

#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

// Named, not anonymous: memarea_t has fields of these types, and a type with
// linkage must not hold members of an unnamed namespace's types.
namespace memarea_internal {

struct memarea_chunk_t {
  memarea_chunk_t *next_chunk;  // older chunk; owned by the arena
  size_t mem_size;              // usable bytes after the header
  char *next_mem;               // where the next allocation starts
};

}  // namespace memarea_internal
using memarea_internal::memarea_chunk_t;

namespace {

constexpr uint32_t kSentinel = 0x90806622u;
constexpr size_t kChunkSize = 4096;
constexpr size_t kAlign = sizeof(void *);

constexpr size_t kHeaderSize = sizeof(memarea_chunk_t);
static_assert(kHeaderSize == 24 && kHeaderSize % kAlign == 0);

char *chunk_mem(memarea_chunk_t *chunk) {
  return reinterpret_cast<char *>(chunk) + kHeaderSize;
}

uint32_t read_sentinel(memarea_chunk_t *chunk) {
  uint32_t sent_val;
  memcpy(&sent_val, chunk_mem(chunk) + chunk->mem_size, sizeof(sent_val));
  return sent_val;
}

void check_sentinel(memarea_chunk_t *chunk) {
  uint32_t sent_val = read_sentinel(chunk);
  vek_assert(sent_val == 0x90806622u);
}

// Bytes of CHUNK not yet handed out.
size_t chunk_space_left(memarea_chunk_t *chunk) {
  size_t used = size_t(chunk->next_mem - chunk_mem(chunk));
  return used >= chunk->mem_size ? 0 : chunk->mem_size - used;
}

memarea_chunk_t *alloc_chunk(size_t chunk_size) {
  vek_assert(chunk_size < SIZE_T_CEILING);
  auto *chunk = static_cast<memarea_chunk_t *>(
      vek_malloc(chunk_size + sizeof(kSentinel)));
  chunk->next_chunk = nullptr;
  chunk->mem_size = chunk_size - kHeaderSize;
  chunk->next_mem = chunk_mem(chunk);
  vek_assert(reinterpret_cast<uintptr_t>(chunk->next_mem) % kAlign == 0);
  memcpy(chunk_mem(chunk) + chunk->mem_size, &kSentinel, sizeof(kSentinel));
  return chunk;
}

void free_chunk(memarea_chunk_t *chunk) {
  check_sentinel(chunk);
  vek_free(chunk);
}

}  // namespace

struct memarea_t {
  memarea_chunk_t *first;  // the current chunk; never null; owns the chain
};

namespace {

// The chunk that will serve a request of SZ bytes, adding one when the
// current chunk is too full.
memarea_chunk_t *chunk_for(memarea_t *area, size_t sz) {
  memarea_chunk_t *chunk = area->first;
  if (chunk_space_left(chunk) >= sz)
    return chunk;
  if (sz + kHeaderSize >= kChunkSize) {
    // A large request gets a chunk of its own behind the current one, so
    // that the current chunk's free space keeps serving small requests.
    memarea_chunk_t *big = alloc_chunk(sz + kHeaderSize);
    big->next_chunk = chunk->next_chunk;
    chunk->next_chunk = big;
    return big;
  }
  memarea_chunk_t *fresh = alloc_chunk(kChunkSize);
  fresh->next_chunk = chunk;
  area->first = fresh;
  return fresh;
}

}  // namespace

memarea_t *memarea_new(void) {
  auto *area = vek_new_zero<memarea_t>();
  area->first = alloc_chunk(kChunkSize);
  return area;
}

void memarea_drop_all_(memarea_t *area) {
  if (!area)
    return;
  for (memarea_chunk_t *chunk = area->first, *next; chunk; chunk = next) {
    next = chunk->next_chunk;
    free_chunk(chunk);
  }
  vek_free(area);
}

void memarea_clear(memarea_t *area) {
  memarea_chunk_t *first = area->first;
  for (memarea_chunk_t *chunk = first->next_chunk, *next; chunk;
       chunk = next) {
    next = chunk->next_chunk;
    free_chunk(chunk);
  }
  check_sentinel(first);
  first->next_chunk = nullptr;
  first->next_mem = chunk_mem(first);
}

void *memarea_alloc(memarea_t *area, size_t sz) {
  memarea_chunk_t *chunk = area->first;
  vek_assert(chunk);
  check_sentinel(chunk);
  vek_assert(sz < ((size_t)(0x7fffffffffffffff-16)));
  if (sz == 0)
    sz = 1;
  vek_assert(chunk->next_mem <= chunk_mem(chunk) + chunk->mem_size);
  chunk = chunk_for(area, sz);
  vek_assert(chunk->mem_size >= sz);
  char *result = chunk->next_mem;
  size_t used = size_t(result - chunk_mem(chunk)) + sz;
  used = (used + kAlign - 1) & ~(kAlign - 1);
  chunk->next_mem = chunk_mem(chunk) + used;
  return result;
}

void *memarea_alloc_zero(memarea_t *area, size_t n) {
  void *result = memarea_alloc(area, n);
  memset(result, 0, n);
  return result;
}

void *memarea_memdup(memarea_t *area, const void *p, size_t n) {
  void *result = memarea_alloc(area, n);
  if (n)
    memcpy(result, p, n);
  return result;
}

char *memarea_strdup(memarea_t *area, const char *s) {
  return static_cast<char *>(memarea_memdup(area, s, strlen(s) + 1));
}

char *memarea_strndup(memarea_t *area, const char *s, size_t n) {
  size_t len = strnlen(s, n);
  char *result = static_cast<char *>(memarea_alloc(area, len + 1));
  memcpy(result, s, len);
  result[len] = '\0';
  return result;
}

int memarea_owns_ptr(const memarea_t *area, const void *p) {
  auto addr = reinterpret_cast<uintptr_t>(p);
  for (memarea_chunk_t *chunk = area->first; chunk;
       chunk = chunk->next_chunk) {
    auto start = reinterpret_cast<uintptr_t>(chunk_mem(chunk));
    auto end = reinterpret_cast<uintptr_t>(chunk->next_mem);
    if (start <= addr && addr < end)
      return 1;
  }
  return 0;
}

void memarea_get_stats(memarea_t *area, size_t *allocated_out,
                       size_t *used_out) {
  size_t allocated = 0, used = 0;
  for (memarea_chunk_t *chunk = area->first; chunk;
       chunk = chunk->next_chunk) {
    check_sentinel(chunk);
    allocated += kHeaderSize + chunk->mem_size;
    used += size_t(chunk->next_mem - reinterpret_cast<char *>(chunk));
  }
  *allocated_out = allocated;
  *used_out = used;
}

void memarea_assert_ok(memarea_t *area) {
  vek_assert(area->first);
  for (memarea_chunk_t *chunk = area->first; chunk;
       chunk = chunk->next_chunk) {
    check_sentinel(chunk);
    char *mem = chunk_mem(chunk);
    uintptr_t end_rounded =
        (reinterpret_cast<uintptr_t>(mem) + chunk->mem_size + kAlign - 1) &
        ~uintptr_t(kAlign - 1);
    vek_assert(chunk->next_mem >= mem);
    vek_assert(reinterpret_cast<uintptr_t>(chunk->next_mem) <= end_rounded);
  }
}
