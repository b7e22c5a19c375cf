// Reads into and flushes from buffers over TLS sessions.
#include "lib/buf/buffers_tls.h"

#include <algorithm>

#include "lib/buf/buffers_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/tls/vektls.h"

namespace {

// The most plain text one TLS record carries. Chunks are smaller, so
// records are filled from several of them, and the records of one flush
// leave in one write() to the socket.
constexpr size_t TLS_RECORD_PLAINTEXT_MAX = 16384;

// Writes the first SZ bytes of BUF as one write to the session (gathered
// into one block when they span chunks) and drains what was written.
// Returns the count or a negative code.
int flush_record_tls(vek_tls_t *tls, buf_t *buf, size_t sz) {
  vek_assert(sz <= buf->datalen);
  const char *data = nullptr;
  char block[TLS_RECORD_PLAINTEXT_MAX];
  if (sz > 0 && sz <= buf->head->datalen) {
    data = buf->head->data;
  } else if (sz > 0) {
    vek_assert(sz <= sizeof block);
    buf_peek(buf, block, sz);
    data = block;
  }
  int r = vek_tls_write(tls, data, sz);
  if (r < 0)
    return r;
  buf_drain(buf, size_t(r));
  log_debug(LD_NET, "flushed %d bytes, %d remain.", r, int(buf->datalen));
  return r;
}

}  // namespace

int buf_read_from_tls(buf_t *buf, vek_tls_t *tls, size_t at_most) {
  check_no_tls_errors();
  IF_BUG_ONCE(buf->datalen > BUF_MAX_LEN) { return VEK_TLS_ERROR_MISC; }
  IF_BUG_ONCE(at_most > BUF_MAX_LEN - buf->datalen) {
    return VEK_TLS_ERROR_MISC;
  }

  size_t total_read = 0;
  while (total_read < at_most) {
    size_t readlen;
    chunk_t *chunk = buf_chunk_for_read(buf, at_most, total_read, &readlen);
    vek_assert(chunk_remaining_capacity(chunk) >= readlen);
    int r = vek_tls_read(tls, chunk->data + chunk->datalen, readlen);
    if (r < 0)
      return r;
    if (r == 0)  // sessions never report 0; do not spin if one does
      break;
    vek_assert(size_t(r) <= readlen);
    buf_commit_read(buf, chunk, size_t(r));
    total_read += size_t(r);
    if (vek_tls_read_drained_socket(tls))
      break;
  }
  return int(total_read);
}

int buf_flush_to_tls(buf_t *buf, vek_tls_t *tls, size_t flushlen) {
  IF_BUG_ONCE(flushlen > buf->datalen) { flushlen = buf->datalen; }
  check_no_tls_errors();
  // Records an earlier flush could not send yet go first.
  if (const int r = vek_tls_send_held_records(tls); r < 0)
    return r;

  // Signed: a forced retry may write more than was asked for.
  long remaining = long(flushlen);
  size_t flushed = 0;
  do {
    size_t sz = std::min({buf->datalen, size_t(remaining),
                          TLS_RECORD_PLAINTEXT_MAX});
    int forced = vek_tls_get_forced_write_size(tls);
    if (forced > 0 && size_t(forced) > sz)
      sz = size_t(forced);
    // Every record of the flush but its last waits for the last: they
    // leave in one write.
    vek_tls_hold_records(tls, size_t(remaining) > sz && buf->datalen > sz);
    int r = flush_record_tls(tls, buf, sz);
    if (r < 0) {
      vek_tls_hold_records(tls, false);
      return r;
    }
    flushed += size_t(r);
    remaining -= r;
    if (r == 0)
      break;
  } while (remaining > 0);
  vek_tls_hold_records(tls, false);
  vek_assert(flushed <= BUF_MAX_LEN);
  return int(flushed);
}
