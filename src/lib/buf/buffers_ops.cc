// Line and string search, pull-up, and moves between buffers.
#include <algorithm>
#include <cstring>

#include "lib/buf/buffers_st.h"
#include "lib/err/util_bug.h"

namespace {

// Offset of the first byte CH in BUF, or -1.
long buf_find_offset_of_char(const buf_t *buf, char ch) {
  // Sums the lengths of the chunks passed over, so a hit is reported from the start of the buffer:
  // with chunks of 10 and 5 bytes, a hit at index 2 of the second gives 12.
  size_t offset = 0;
  for (const chunk_t *chunk = buf->head; chunk; chunk = chunk->next) {
    const void *hit = memchr(chunk->data, ch, chunk->datalen);
    if (hit) {
      offset += size_t(static_cast<const char *>(hit) - chunk->data);
      vek_assert(offset <= BUF_MAX_LEN);
      return long(offset);
    }
    offset += chunk->datalen;
    vek_assert(offset <= BUF_MAX_LEN);
  }
  return -1;
}

// True when the N bytes of S are queued from position POS of CHUNK on.
bool buf_matches_at(const chunk_t *chunk, size_t pos, const char *s,
                    size_t n) {
  // Compares piece by piece across chunk borders. POS may not exceed the first chunk's datalen, or
  // the subtraction below wraps. Four bytes with three left in the chunk compare as 3, then 1 from
  // the start of the next; running out of chunks is a mismatch.
  while (n) {
    if (!chunk)
      return false;
    size_t k = std::min(chunk->datalen - pos, n);
    if (memcmp(chunk->data + pos, s, k) != 0)
      return false;
    s += k;
    n -= k;
    chunk = chunk->next;
    pos = 0;
  }
  return true;
}

}  // namespace

int buf_get_line(buf_t *buf, char *data_out, size_t *data_len) {
  if (!buf->head)
    return 0;
  long lf = buf_find_offset_of_char(buf, '\n');
  if (lf < 0)
    return 0;
  // N counts the newline, and the NUL needs one byte more: "ab\n" gives 3 and needs room for 4.
  // When room is short, the needed size is reported and the line stays queued; on success
  // *data_len excludes the NUL.
  const size_t n = size_t(lf) + 1;
  if (*data_len < n + 1) {
    *data_len = n + 1;
    return -1;
  }
  buf_get_bytes(buf, data_out, n);
  data_out[n] = '\0';
  *data_len = n;
  return 1;
}

int buf_find_string_offset(const buf_t *buf, const char *s, size_t len) {
  vek_assert(len >= 1);
  size_t chunk_start = 0;
  for (const chunk_t *chunk = buf->head; chunk; chunk = chunk->next) {
    size_t pos = 0;
    while (pos < chunk->datalen) {
      const void *hit = memchr(chunk->data + pos, s[0], chunk->datalen - pos);
      if (!hit)
        break;
      pos = size_t(static_cast<const char *>(hit) - chunk->data);
      vek_assert(chunk_start + pos <= BUF_MAX_LEN);
      if (buf_matches_at(chunk, pos, s, len))
        return int(chunk_start + pos);
      // Steps a single byte past a failed hit so overlapping candidates are still tried: "aab" in
      // "aaab" fails at 0 and matches at 1.
      ++pos;
    }
    chunk_start += chunk->datalen;
    vek_assert(chunk_start <= BUF_MAX_LEN);
  }
  return -1;
}

int buf_peek_startswith(const buf_t *buf, const char *cmd) {
  char tmp[16];
  size_t clen = strlen(cmd);
  if (clen == 0)
    return 1;
  // A prefix of exactly 16 bytes still fits, because tmp is compared by length and holds no NUL.
  if (BUG(clen > sizeof(tmp)))
    return 0;
  if (buf->datalen < clen)
    return 0;
  buf_peek(buf, tmp, clen);
  return memcmp(tmp, cmd, clen) == 0;
}

void buf_pullup(buf_t *buf, size_t bytes, const char **head_out,
                size_t *len_out) {
  if (!buf->head) {
    *head_out = nullptr;
    *len_out = 0;
    return;
  }
  // Capping at the queued length guarantees that the copy loop below finds enough chunks. The
  // length handed back is the whole head chunk's, which can exceed the request.
  bytes = std::min(bytes, buf->datalen);
  chunk_t *dest = buf->head;
  if (dest->datalen < bytes) {
    if (dest->memlen >= bytes) {
      // Slides the data to the front only if the space behind it is too small. With memlen 100 and
      // 20 bytes at offset 60, 20 are free; a pull-up to 50 needs 30, so the data moves.
      if (chunk_remaining_capacity(dest) < bytes - dest->datalen) {
        memmove(dest->mem, dest->data, dest->datalen);
        dest->data = dest->mem;
      }
    } else {
      // Taken before growing, since the chunk may change address and the old pointer can't be
      // compared afterwards. The data goes to the front first because growing keeps its offset.
      const bool was_tail = buf->tail == dest;
      memmove(dest->mem, dest->data, dest->datalen);
      dest->data = dest->mem;
      dest = buf_chunk_grow_(dest,
                             buf_preferred_chunk_size(bytes) - CHUNK_OVERHEAD);
      buf->head = dest;
      if (was_tail)
        buf->tail = dest;
    }
    while (dest->datalen < bytes) {
      chunk_t *src = dest->next;
      vek_assert(src);
      size_t n = bytes - dest->datalen;
      // An exactly used up chunk is unlinked too, so no empty one stays behind. Pulling up 20 from
      // chunks of 10, 6 and 20 takes the 6 whole, then 4 of the last, leaving it 16.
      if (n >= src->datalen) {
        memcpy(dest->data + dest->datalen, src->data, src->datalen);
        dest->datalen += src->datalen;
        buf_unlink_next_chunk_(buf, dest);
      } else {
        memcpy(dest->data + dest->datalen, src->data, n);
        dest->datalen += n;
        src->data += n;
        src->datalen -= n;
      }
    }
  }
  *head_out = dest->data;
  *len_out = dest->datalen;
}

int buf_move_all(buf_t *buf_out, buf_t *buf_in) {
  vek_assert(buf_out);
  if (!buf_in || buf_in->datalen == 0)
    return 0;
  if (BUG(buf_out->datalen > BUF_MAX_LEN || buf_in->datalen > BUF_MAX_LEN))
    return 0;
  // Written as a subtraction so the sum can't wrap; the test before it keeps the subtraction
  // itself from wrapping.
  if (BUG(buf_out->datalen > BUF_MAX_LEN - buf_in->datalen))
    return 0;

  const size_t moved = buf_in->datalen;
  // Links the whole chain over without copying any bytes.
  if (buf_out->tail)
    buf_out->tail->next = buf_in->head;
  else
    buf_out->head = buf_in->head;
  buf_out->tail = buf_in->tail;
  buf_out->datalen += moved;
  // The chunks now belong to buf_out, so buf_in must drop its pointers; it remains usable as an
  // empty buffer.
  buf_in->head = buf_in->tail = nullptr;
  buf_in->datalen = 0;
  return int(moved);
}

int buf_move_to_buf(buf_t *buf_out, buf_t *buf_in, size_t *buf_flushlen) {
  if (BUG(buf_out->datalen > BUF_MAX_LEN || *buf_flushlen > BUF_MAX_LEN))
    return -1;
  if (BUG(buf_out->datalen > BUF_MAX_LEN - *buf_flushlen))
    return -1;

  // Copies through the stack block, unlike buf_move_all. With *buf_flushlen 10000 and 9000 bytes
  // queued, the passes are 4096, 4096 and 808, and *buf_flushlen ends at 1000.
  const size_t amount = std::min(*buf_flushlen, buf_in->datalen);
  char scratch[4096];
  for (size_t left = amount; left;) {
    size_t n = std::min(left, sizeof(scratch));
    buf_get_bytes(buf_in, scratch, n);
    buf_add(buf_out, scratch, n);
    left -= n;
  }
  *buf_flushlen -= amount;
  return int(amount);
}
