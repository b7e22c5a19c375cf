// Memory arenas: bump allocation of many small objects that all die
// together (the tokens and strings of one parsed document). Allocation is a
// pointer increment; nothing is freed individually; the arena is emptied or
// released in one call. Each chunk ends in a sentinel that is checked on
// every use, so a write past the arena's memory is caught.
// An arena belongs to one thread; no lock. Allocation never fails.
#pragma once

#include <cstddef>

struct memarea_t;

memarea_t *memarea_new(void);
// Frees every chunk and the arena itself.
void memarea_drop_all_(memarea_t *area);
inline void memarea_drop_all(memarea_t *&area) {
  memarea_drop_all_(area);
  area = nullptr;
}
// Frees all chunks but the current one and rewinds that one to empty.
void memarea_clear(memarea_t *area);

// N bytes (0 counts as 1), aligned to 8; valid until the arena is cleared
// or dropped.
void *memarea_alloc(memarea_t *area, size_t n);
void *memarea_alloc_zero(memarea_t *area, size_t n);
void *memarea_memdup(memarea_t *area, const void *p, size_t n);
char *memarea_strdup(memarea_t *area, const char *s);
// At most N bytes of S, stopping at a NUL; always NUL-terminated.
char *memarea_strndup(memarea_t *area, const char *s, size_t n);

// 1 when P lies within the allocated part of a chunk of AREA, else 0.
int memarea_owns_ptr(const memarea_t *area, const void *p);
// *ALLOCATED_OUT: bytes held from the heap (memory plus chunk headers);
// *USED_OUT: bytes handed out, chunk headers included.
void memarea_get_stats(memarea_t *area, size_t *allocated_out,
                       size_t *used_out);
// Fatal unless every chunk's sentinel and bounds are intact.
void memarea_assert_ok(memarea_t *area);
