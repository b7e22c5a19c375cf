// Streaming compression straight into the chunks of a byte buffer, so that
// the output needs no extra copy.
#include <algorithm>

#include "lib/buf/buffers_st.h"
#include "lib/compress/compress.h"
#include "lib/compress/compress_backend.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// The tail chunk with free space, adding one sized at a quarter of the
// input still to go when there is none.
chunk_t *writable_tail(buf_t *buf, size_t in_left) {
  if (!buf->tail || !chunk_remaining_capacity(buf->tail))
    buf_add_chunk_with_capacity(buf, in_left / 4, 1);
  return buf->tail;
}

}  // namespace

int buf_add_compress(buf_t *buf, vek_compress_state_t *state, const char *in,
                     size_t in_len, int finish) {
  vek_assert(buf);
  vek_assert(state);
  for (;;) {
    chunk_t *chunk = writable_tail(buf, in_len);
    // Never let the buffer grow past its limit.
    size_t room = std::min(chunk_remaining_capacity(chunk),
                           BUF_MAX_LEN - std::min(buf->datalen, BUF_MAX_LEN));
    if (room == 0) {
      log_warn(LD_GENERAL, "Compressed output would overflow its buffer.");
      return -1;
    }
    char *next = chunk->data + chunk->datalen;
    size_t avail = room;
    vek_compress_output_t rv =
        vek_compress_process(state, &next, &avail, &in, &in_len, finish);
    if (rv == VEK_COMPRESS_ERROR)
      return -1;
    buf_commit_read(buf, chunk, room - avail);
    if (rv == VEK_COMPRESS_DONE)
      return 0;
    if (rv == VEK_COMPRESS_OK && in_len == 0) {
      // A stream to decompress that ends before its end is bad input.
      if (finish && vek_compress_state_is_decompressor(state)) {
        log_info(LD_PROTOCOL,
                 "Compressed data ended before its stream did.");
        return -1;
      }
      bool done = !finish;
      vek_assert_nonfatal(done);
      return 0;
    }
    if (rv == VEK_COMPRESS_BUFFER_FULL) {
      if (avail)
        buf_add_chunk_with_capacity(buf, in_len / 4, 1);
      if (!finish && in_len == 0)
        return 0;
    }
  }
}
