// A filter in front of a session's socket that lets the records of one
// flush leave in one write(): while held, records are kept; the first
// record written after the hold goes out with them. A flush of 32 cells
// makes a full record and a short one, which otherwise cost two system
// calls, and each of those costs more than encrypting the record.
//
// The session must never believe bytes are sent that sit here with
// nothing left to retry them, so only held records are accepted and kept:
// a record written without the hold is accepted only once everything
// before it has reached the socket, otherwise the library is asked to
// retry that record (and the kept bytes go first on each retry).
#include "lib/tls/tls_record_batch.h"

#include <openssl/bio.h>

#include <climits>
#include <cstring>

#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

// Records kept beyond this go out at once: a forced flush of a large
// buffer is not held in memory twice.
constexpr size_t HELD_MAX = 65536;

struct batch_t {
  bool hold = false;
  char *data = nullptr;  // HELD_MAX bytes while something is kept
  size_t len = 0;        // bytes kept, the oldest first
};

// The memory of the batch being filled. A flush ends with nothing kept
// unless the socket was full, so one block serves every session; a
// session that still keeps bytes when its flush ends moves them to a
// block of its own. (Allocating per flush made the allocator return and
// take back the top of its heap, a system call each time.)
char shared_block[HELD_MAX];
const batch_t *shared_block_user = nullptr;

batch_t *batch_of(BIO *b) { return static_cast<batch_t *>(BIO_get_data(b)); }

void release_memory(batch_t *batch) {
  if (batch->data == shared_block)
    shared_block_user = nullptr;
  else
    vek_free(batch->data);
  batch->data = nullptr;
  batch->len = 0;
}

char *new_memory(const batch_t *batch) {
  if (shared_block_user && shared_block_user != batch)
    return static_cast<char *>(vek_malloc(HELD_MAX));
  shared_block_user = batch;
  return shared_block;
}

// Outside a hold, bytes still kept move out of the shared block.
void settle(batch_t *batch) {
  if (batch->hold || batch->data != shared_block || batch->len == 0) return;
  char *own = static_cast<char *>(vek_malloc(HELD_MAX));
  memcpy(own, batch->data, batch->len);
  batch->data = own;
  shared_block_user = nullptr;
}

bool keep(batch_t *batch, const char *in, size_t n) {
  if (batch->len + n > HELD_MAX) return false;
  if (!batch->data) batch->data = new_memory(batch);
  memcpy(batch->data + batch->len, in, n);
  batch->len += n;
  return true;
}

// Sends the first N kept bytes in one write; what was sent leaves the
// batch. The count sent, or the socket's result when it sent nothing.
int send_kept(BIO *b, batch_t *batch, size_t n) {
  BIO *next = BIO_next(b);
  const int w = BIO_write(next, batch->data, int(n));
  BIO_copy_next_retry(b);
  if (w <= 0) return w;
  memmove(batch->data, batch->data + w, batch->len - size_t(w));
  batch->len -= size_t(w);
  if (batch->len == 0) release_memory(batch);
  return w;
}

// Sends everything kept: 1 when nothing is left, else -1 with the
// socket's retry flags.
int flush_kept(BIO *b, batch_t *batch) {
  while (batch->len > 0) {
    const int w = send_kept(b, batch, batch->len);
    if (w == 0) BIO_set_retry_write(b);
    if (w <= 0) return -1;
  }
  return 1;
}

// Sends the BEFORE bytes kept and then IN's N bytes, kept behind them,
// in one write. Only what reached the socket of IN counts as written;
// the rest leaves the batch, since the library retries it.
int send_joined(BIO *b, batch_t *batch, size_t before, size_t n) {
  const int w = send_kept(b, batch, batch->len);
  const size_t sent = w > 0 ? size_t(w) : 0;
  const size_t in_sent = sent > before ? sent - before : 0;
  batch->len -= n - in_sent;
  if (batch->len == 0) release_memory(batch);
  if (in_sent > 0) return int(in_sent);
  if (w < 0 && !BIO_should_retry(b)) return w;
  BIO_set_retry_write(b);
  return -1;
}

int write_through(BIO *b, batch_t *batch, const char *in, int inl) {
  BIO_clear_retry_flags(b);
  if (inl <= 0) return 0;
  const size_t n = size_t(inl);
  if (batch->hold) {
    if (keep(batch, in, n)) return inl;
    // Full: what is kept leaves now, and IN starts the next batch.
    if (flush_kept(b, batch) < 0) return -1;
    if (keep(batch, in, n)) return inl;
  }
  if (batch->len > 0) {
    const size_t before = batch->len;
    if (keep(batch, in, n)) return send_joined(b, batch, before, n);
    if (flush_kept(b, batch) < 0) return -1;
  }
  const int w = BIO_write(BIO_next(b), in, inl);
  BIO_copy_next_retry(b);
  return w;
}

int batch_write(BIO *b, const char *in, int inl) {
  batch_t *batch = batch_of(b);
  const int r = write_through(b, batch, in, inl);
  settle(batch);
  return r;
}

long batch_ctrl(BIO *b, int cmd, long num, void *ptr) {
  batch_t *batch = batch_of(b);
  BIO *next = BIO_next(b);
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      BIO_clear_retry_flags(b);
      if (flush_kept(b, batch) < 0) {
        settle(batch);
        return -1;
      }
      return next ? BIO_ctrl(next, cmd, num, ptr) : 1;
    case BIO_CTRL_WPENDING:
      return long(batch->len) + (next ? BIO_ctrl(next, cmd, num, ptr) : 0);
    default:
      return next ? BIO_ctrl(next, cmd, num, ptr) : 0;
  }
}

int batch_read(BIO *b, char *out, int outl) {
  BIO_clear_retry_flags(b);
  const int r = BIO_read(BIO_next(b), out, outl);
  BIO_copy_next_retry(b);
  return r;
}

int batch_puts(BIO *b, const char *str) {
  const size_t n = strlen(str);
  return batch_write(b, str, n > size_t(INT_MAX) ? INT_MAX : int(n));
}

int batch_create(BIO *b) {
  BIO_set_data(b, new batch_t);
  BIO_set_init(b, 1);
  return 1;
}

int batch_destroy(BIO *b) {
  batch_t *batch = batch_of(b);
  if (!batch) return 0;
  release_memory(batch);
  delete batch;
  BIO_set_data(b, nullptr);
  return 1;
}

long batch_callback_ctrl(BIO *b, int cmd, BIO_info_cb *fp) {
  BIO *next = BIO_next(b);
  return next ? BIO_callback_ctrl(next, cmd, fp) : 0;
}

struct method_t {
  int type;
  BIO_METHOD *method;
};

method_t make_method() {
  const int type = BIO_get_new_index() | BIO_TYPE_FILTER;
  BIO_METHOD *m = BIO_meth_new(type, "record batch");
  vek_assert(m);
  BIO_meth_set_write(m, batch_write);
  BIO_meth_set_read(m, batch_read);
  BIO_meth_set_puts(m, batch_puts);
  BIO_meth_set_ctrl(m, batch_ctrl);
  BIO_meth_set_create(m, batch_create);
  BIO_meth_set_destroy(m, batch_destroy);
  BIO_meth_set_callback_ctrl(m, batch_callback_ctrl);
  return {type, m};
}

const method_t &batch_method() {
  // Made once for the process and kept to its end.
  static const method_t method = make_method();
  return method;
}

}  // namespace

BIO *tls_record_batch_new(BIO *socket_bio) {
  BIO *b = BIO_new(batch_method().method);
  if (!b) return nullptr;
  return BIO_push(b, socket_bio);
}

bool tls_record_batch_is(BIO *bio) {
  return bio && BIO_method_type(bio) == batch_method().type;
}

void tls_record_batch_hold(BIO *bio, bool hold) {
  if (!tls_record_batch_is(bio)) return;
  batch_t *batch = batch_of(bio);
  batch->hold = hold;
  settle(batch);
}

size_t tls_record_batch_kept(BIO *bio) {
  return tls_record_batch_is(bio) ? batch_of(bio)->len : 0;
}
