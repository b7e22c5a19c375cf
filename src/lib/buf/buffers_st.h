// The layout of buf_t and chunk_t, for the buffer code itself and its
// tests. Other modules use the functions of buffers.h.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "lib/buf/buffers.h"

inline constexpr uint32_t BUFFER_MAGIC = 0xB0FFF312u;

// Lengths and offsets up to BUF_MAX_LEN fit the int results of the buffer
// functions.
static_assert(BUF_MAX_LEN == size_t(INT_MAX) - 1);

// One allocation: this header, MEM (memlen bytes) and a 4-byte zero
// trailer.
struct chunk_t {
  chunk_t *next;         // the following chunk; NULL for the tail
  size_t datalen;        // bytes of live data
  size_t memlen;         // capacity of mem
  size_t DBG_alloc;      // allocation size at creation, checked on free
  char *data;            // start of the live data, inside mem
  uint32_t inserted_time;  // coarse monotonic stamp at creation
  char mem[];
};

// Header before MEM plus the trailer: the per-chunk cost of an allocation.
inline constexpr size_t CHUNK_OVERHEAD = offsetof(chunk_t, mem) + 4;
static_assert(CHUNK_OVERHEAD == 48);

struct buf_t {
  uint32_t magic;             // BUFFER_MAGIC while alive
  size_t datalen;             // bytes queued, at most BUF_MAX_LEN
  size_t default_chunk_size;  // allocation size for small new chunks
  chunk_t *head;              // oldest chunk, or NULL; owned
  chunk_t *tail;              // newest chunk, or NULL
};

// Free space after the live data of CHUNK.
inline size_t chunk_remaining_capacity(const chunk_t *chunk) {
  return size_t((chunk->mem + chunk->memlen) - (chunk->data + chunk->datalen));
}

// Where a read of at most AT_MOST bytes (of which READ_SO_FAR are done)
// goes next: the tail when it has at least 8 bytes free, else a new chunk
// sized by AT_MOST. *READLEN is cut to the chunk's free space.
chunk_t *buf_chunk_for_read(buf_t *buf, size_t at_most, size_t read_so_far,
                            size_t *readlen);
// Counts N bytes just written after CHUNK's data as queued.
void buf_commit_read(buf_t *buf, chunk_t *chunk, size_t n);
// Reallocates CHUNK to hold SZ bytes, keeping its data and its offset, and
// returns its new address.
chunk_t *buf_chunk_grow_(chunk_t *chunk, size_t sz);
// Unlinks and frees the chunk after PREV in BUF.
void buf_unlink_next_chunk_(buf_t *buf, chunk_t *prev);
