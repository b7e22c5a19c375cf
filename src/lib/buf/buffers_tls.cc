// Reads into and flushes from buffers over TLS sessions.
#include "lib/buf/buffers_tls.h"

#include "lib/buf/buffers_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/tls/vektls.h"

namespace {

// Writes SZ bytes from the head chunk (none when the buffer is empty) and
// drains what was written. Returns the count or a negative code.
int flush_chunk_tls(vek_tls_t *tls, buf_t *buf, size_t sz) {
  const char *data = nullptr;
  if (buf->head) {
    vek_assert(sz <= buf->head->datalen);
    data = buf->head->data;
  } else {
    vek_assert(sz == 0);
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
  }
  return int(total_read);
}

int buf_flush_to_tls(buf_t *buf, vek_tls_t *tls, size_t flushlen) {
  IF_BUG_ONCE(flushlen > buf->datalen) { flushlen = buf->datalen; }
  check_no_tls_errors();

  // Signed: a forced retry may write more than was asked for.
  long remaining = long(flushlen);
  size_t flushed = 0;
  do {
    size_t sz = 0;
    if (buf->head)
      sz = buf->head->datalen < size_t(remaining) ? buf->head->datalen
                                                  : size_t(remaining);
    int forced = vek_tls_get_forced_write_size(tls);
    if (forced > 0 && size_t(forced) > sz)
      sz = size_t(forced);
    int r = flush_chunk_tls(tls, buf, sz);
    if (r < 0)
      return r;
    flushed += size_t(r);
    remaining -= r;
    if (r == 0)
      break;
  } while (remaining > 0);
  vek_assert(flushed <= BUF_MAX_LEN);
  return int(flushed);
}
