// Chunk management, adding, peeking and draining, copies and invariants.
#include <cstring>

#include "lib/buf/buffers_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/time/compat_time.h"

namespace {

// Sum of the allocation sizes of every live chunk. Main thread only.
size_t total_bytes_allocated_in_chunks = 0;

constexpr size_t DEFAULT_CHUNK_SIZE = 4096;
constexpr size_t MIN_CHUNK_ALLOC = 256;
constexpr size_t MAX_CHUNK_ALLOC = 65536;
// A smaller free space at the tail is not worth a read call.
constexpr size_t MIN_READ_LEN = 8;

// Writes just past the usable memlen bytes, so CHUNK_OVERHEAD has to cover these four bytes as
// well as the header.
inline void chunk_zero_trailer(chunk_t *chunk) {
  memset(chunk->mem + chunk->memlen, 0, 4);
}

// ALLOC is the whole allocation, overhead included, and must exceed CHUNK_OVERHEAD or memlen
// wraps. The stamp is taken here and is not renewed when bytes are added later.
chunk_t *chunk_new_with_alloc_size(size_t alloc) {
  auto *chunk = static_cast<chunk_t *>(vek_malloc_(alloc));
  chunk->next = nullptr;
  chunk->datalen = 0;
  chunk->memlen = alloc - CHUNK_OVERHEAD;
  chunk->DBG_alloc = alloc;
  chunk->data = chunk->mem;
  chunk->inserted_time = monotime_coarse_get_stamp();
  chunk_zero_trailer(chunk);
  total_bytes_allocated_in_chunks += alloc;
  return chunk;
}

void buf_chunk_free_unchecked(chunk_t *chunk) {
  if (!chunk)
    return;
  // Whoever resizes a chunk must update memlen, DBG_alloc and the global total together, or these
  // checks fail.
  vek_assert(chunk->DBG_alloc == chunk->memlen + CHUNK_OVERHEAD);
  vek_assert(total_bytes_allocated_in_chunks >= chunk->DBG_alloc);
  total_bytes_allocated_in_chunks -= chunk->DBG_alloc;
  vek_free_(chunk);
}

// A copy of CHUNK with the same capacity, offset, data and stamp.
chunk_t *chunk_copy(const chunk_t *in) {
  chunk_t *out = chunk_new_with_alloc_size(in->memlen + CHUNK_OVERHEAD);
  out->inserted_time = in->inserted_time;
  // The data pointer must point into the new chunk, at the same distance from mem as in the old
  // one.
  out->data = out->mem + (in->data - in->mem);
  out->datalen = in->datalen;
  memcpy(out->data, in->data, in->datalen);
  return out;
}

void buf_assert_chunk_ok(const chunk_t *ch) {
  vek_assert(ch->datalen <= ch->memlen);
  vek_assert(ch->datalen <= BUF_MAX_LEN);
  vek_assert(ch->data >= ch->mem);
  vek_assert(ch->data <= ch->mem + ch->memlen);
  vek_assert(ch->data + ch->datalen <= ch->mem + ch->memlen);
  if (ch->data == ch->mem + ch->memlen) {
    // Legal, but it should not happen: drained chunks are freed.
    static bool warned = false;
    // Logged once per process, however many chunks are in this state.
    if (!warned) {
      warned = true;
      log_warn(LD_BUG, "Invariant violation in buf related to #15083");
    }
  }
}

}  // namespace

// Returns the allocation, not the capacity: a target of 4096 needs 8192, because the overhead no
// longer fits into 4096. Wants that reach MAX_CHUNK_ALLOC with the overhead get their exact size,
// which also bounds the doubling below.
size_t buf_preferred_chunk_size(size_t target) {
  vek_assert(target <= size_t(INT64_MAX) - 64);
  if (target + CHUNK_OVERHEAD >= MAX_CHUNK_ALLOC)
    return target + CHUNK_OVERHEAD;
  size_t sz = MIN_CHUNK_ALLOC;
  while (sz - CHUNK_OVERHEAD < target)
    sz <<= 1;
  return sz;
}

buf_t *buf_new(void) {
  auto *buf = vek_new_zero<buf_t>();
  buf->magic = BUFFER_MAGIC;
  buf->default_chunk_size = DEFAULT_CHUNK_SIZE;
  return buf;
}

buf_t *buf_new_with_capacity(size_t size) {
  buf_t *buf = buf_new();
  buf->default_chunk_size = buf_preferred_chunk_size(size);
  return buf;
}

void buf_clear(buf_t *buf) {
  chunk_t *next;
  for (chunk_t *chunk = buf->head; chunk; chunk = next) {
    // Read before the chunk is freed, since the link lives inside it.
    next = chunk->next;
    buf_chunk_free_unchecked(chunk);
  }
  buf->datalen = 0;
  buf->head = buf->tail = nullptr;
}

void buf_free_(buf_t *buf) {
  if (!buf)
    return;
  buf_clear(buf);
  // Makes buf_assert_ok fail on this memory for as long as it keeps this value.
  buf->magic = 0xdeadbeef;
  vek_free_(buf);
}

buf_t *buf_copy(const buf_t *buf) {
  buf_t *out = buf_new();
  out->default_chunk_size = buf->default_chunk_size;
  for (const chunk_t *ch = buf->head; ch; ch = ch->next) {
    chunk_t *copy = chunk_copy(ch);
    if (out->tail)
      out->tail->next = copy;
    else
      out->head = copy;
    out->tail = copy;
  }
  out->datalen = buf->datalen;
  return out;
}

int buf_set_to_copy(buf_t **output, const buf_t *buf) {
  // The old buffer goes first, so BUF must not be the buffer that *OUTPUT points to.
  buf_free(*output);
  *output = buf_copy(buf);
  return 0;
}

size_t buf_datalen(const buf_t *buf) { return buf->datalen; }

size_t buf_get_default_chunk_size(const buf_t *buf) {
  return buf->default_chunk_size;
}

size_t buf_allocation(const buf_t *buf) {
  size_t total = 0;
  for (const chunk_t *ch = buf->head; ch; ch = ch->next)
    total += ch->memlen + CHUNK_OVERHEAD;
  return total;
}

size_t buf_slack(const buf_t *buf) {
  return buf->tail ? chunk_remaining_capacity(buf->tail) : 0;
}

size_t buf_get_total_allocation(void) {
  return total_bytes_allocated_in_chunks;
}

uint32_t buf_get_oldest_chunk_timestamp(const buf_t *buf, uint32_t now) {
  // Chunks are appended at the tail, so the head carries the oldest stamp. Unsigned subtraction
  // stays right when the stamp counter wraps.
  return buf->head ? now - buf->head->inserted_time : 0;
}

chunk_t *buf_add_chunk_with_capacity(buf_t *buf, size_t capacity,
                                     int capped) {
  size_t alloc;
  // Small wants share the default size, so many short additions do not each cost a chunk. When
  // CAPPED, the new chunk may hold less than CAPACITY, and the caller has to loop or shorten its
  // request.
  if (capacity + CHUNK_OVERHEAD < buf->default_chunk_size)
    alloc = buf->default_chunk_size;
  else if (capped && capacity + CHUNK_OVERHEAD > MAX_CHUNK_ALLOC)
    alloc = MAX_CHUNK_ALLOC;
  else
    alloc = buf_preferred_chunk_size(capacity);

  chunk_t *chunk = chunk_new_with_alloc_size(alloc);
  if (buf->tail) {
    vek_assert(buf->head);
    buf->tail->next = chunk;
    buf->tail = chunk;
  } else {
    vek_assert(!buf->head);
    buf->head = buf->tail = chunk;
  }
  return chunk;
}

// Picks the chunk for the next read and lowers *READLEN to its free space: with 1000 bytes still
// wanted and 300 free at the tail, it is 300. READ_SO_FAR must not exceed AT_MOST, or the
// difference wraps. The caller stores the bytes after the chunk's data and then calls
// buf_commit_read.
chunk_t *buf_chunk_for_read(buf_t *buf, size_t at_most, size_t read_so_far,
                            size_t *readlen) {
  *readlen = at_most - read_so_far;
  chunk_t *chunk = buf->tail;
  if (!chunk || chunk_remaining_capacity(chunk) < MIN_READ_LEN)
    chunk = buf_add_chunk_with_capacity(buf, at_most, 1);
  if (*readlen > chunk_remaining_capacity(chunk))
    *readlen = chunk_remaining_capacity(chunk);
  return chunk;
}

// Raises both lengths together, because the buffer's length must equal the sum over its chunks. N
// must not exceed the chunk's free space.
void buf_commit_read(buf_t *buf, chunk_t *chunk, size_t n) {
  chunk->datalen += n;
  buf->datalen += n;
}

// Fills the free space at the tail first, then appends chunks. With the default chunk size, 100000
// bytes put into an empty buffer take two allocations of 65536 bytes.
int buf_add(buf_t *buf, const char *string, size_t string_len) {
  if (!string_len)
    return int(buf->datalen);
  vek_assert(string);
  if (BUG(buf->datalen > BUF_MAX_LEN))
    return -1;
  // The first test keeps the subtraction below from wrapping.
  if (BUG(string_len > BUF_MAX_LEN))
    return -1;
  // Checked before anything is copied, so a refused call leaves the buffer unchanged. The limit
  // also keeps the returned length within an int.
  if (BUG(buf->datalen > BUF_MAX_LEN - string_len))
    return -1;

  while (string_len) {
    if (!buf->tail || !chunk_remaining_capacity(buf->tail))
      buf_add_chunk_with_capacity(buf, string_len, 1);
    chunk_t *tail = buf->tail;
    size_t copy = chunk_remaining_capacity(tail);
    if (copy > string_len)
      copy = string_len;
    memcpy(tail->data + tail->datalen, string, copy);
    string += copy;
    string_len -= copy;
    buf_commit_read(buf, tail, copy);
  }
  return int(buf->datalen);
}

void buf_add_string(buf_t *buf, const char *string) {
  buf_add(buf, string, strlen(string));
}

// Formats into a temporary heap string first, so the text may span chunks; a formatting failure
// adds nothing.
void buf_add_vprintf(buf_t *buf, const char *format, va_list args) {
  char *text = nullptr;
  int len = vek_vasprintf(&text, format, args);
  if (len < 0)
    return;
  buf_add(buf, text, size_t(len));
  vek_free(text);
}

void buf_add_printf(buf_t *buf, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  buf_add_vprintf(buf, format, ap);
  va_end(ap);
}

void buf_peek(const buf_t *buf, char *string, size_t string_len) {
  vek_assert(string);
  // This makes the walk below end before the chunks run out.
  vek_assert(string_len <= buf->datalen);
  const chunk_t *chunk = buf->head;
  while (string_len) {
    vek_assert(chunk);
    size_t copy = chunk->datalen < string_len ? chunk->datalen : string_len;
    memcpy(string, chunk->data, copy);
    string += copy;
    string_len -= copy;
    chunk = chunk->next;
  }
}

// With chunks of 100 and 50 bytes, draining 120 frees the first and moves the second's data
// forward by 20, leaving 30.
void buf_drain(buf_t *buf, size_t n) {
  vek_assert(buf->datalen >= n);
  while (n) {
    vek_assert(buf->head);
    chunk_t *head = buf->head;
    // A chunk drained exactly to its end takes the path below and is freed, so its data pointer is
    // not left at the end of its memory.
    if (head->datalen > n) {
      head->data += n;
      head->datalen -= n;
      buf->datalen -= n;
      return;
    }
    n -= head->datalen;
    buf->datalen -= head->datalen;
    buf->head = head->next;
    // The last chunk is gone, so head and tail must both be null, as buf_assert_ok demands.
    if (buf->tail == head)
      buf->tail = nullptr;
    buf_chunk_free_unchecked(head);
  }
}

int buf_get_bytes(buf_t *buf, char *string, size_t string_len) {
  buf_peek(buf, string, string_len);
  buf_drain(buf, string_len);
  return int(buf->datalen);
}

// The content may itself contain NUL bytes, so callers with binary data need SZ_OUT.
char *buf_extract(const buf_t *buf, size_t *sz_out) {
  auto *result = static_cast<char *>(vek_malloc(buf->datalen + 1));
  buf_peek(buf, result, buf->datalen);
  result[buf->datalen] = '\0';
  if (sz_out)
    *sz_out = buf->datalen;
  return result;
}

// Reallocates CHUNK to hold SZ bytes, keeping its data and offset.
chunk_t *buf_chunk_grow_(chunk_t *chunk, size_t sz) {
  // Saved as an offset because the reallocation may move the chunk and leave its old data pointer
  // dangling. The caller must replace its own links to the chunk with the returned pointer.
  const size_t offset = size_t(chunk->data - chunk->mem);
  const size_t old_alloc = chunk->memlen + CHUNK_OVERHEAD;
  chunk = static_cast<chunk_t *>(vek_realloc(chunk, sz + CHUNK_OVERHEAD));
  chunk->memlen = sz;
  chunk->data = chunk->mem + offset;
  chunk->DBG_alloc = sz + CHUNK_OVERHEAD;
  chunk_zero_trailer(chunk);
  // A smaller SZ also works out: the unsigned difference wraps and the addition wraps back.
  total_bytes_allocated_in_chunks += chunk->DBG_alloc - old_alloc;
  return chunk;
}

// Unlinks CHUNK, which follows PREV, from BUF and frees it.
void buf_unlink_next_chunk_(buf_t *buf, chunk_t *prev) {
  // PREV must have a successor. The buffer's length is not touched, so the caller accounts for the
  // victim's bytes.
  chunk_t *victim = prev->next;
  prev->next = victim->next;
  if (buf->tail == victim)
    buf->tail = prev;
  buf_chunk_free_unchecked(victim);
}

void buf_assert_ok(const buf_t *buf) {
  vek_assert(buf);
  vek_assert(buf->magic == BUFFER_MAGIC);
  if (!buf->head) {
    vek_assert(!buf->tail);
    vek_assert(buf->datalen == 0);
    return;
  }
  vek_assert(buf->tail);
  size_t total = 0;
  for (const chunk_t *ch = buf->head; ch; ch = ch->next) {
    total += ch->datalen;
    buf_assert_chunk_ok(ch);
    // The tail must be the chunk that ends the list, or appended chunks would be lost or linked
    // into the middle.
    if (!ch->next)
      vek_assert(ch == buf->tail);
  }
  vek_assert(buf->datalen == total);
}
