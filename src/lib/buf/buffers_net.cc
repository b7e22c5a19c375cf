// Reads into and flushes from buffers over sockets and pipes.
#include "lib/buf/buffers_net.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/buf/buffers_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

enum class fd_kind { socket, pipe };

// One read into the free space of CHUNK. Returns the bytes read, 0 for
// EAGAIN or end of file, -1 for an error.
long read_to_chunk(buf_t *buf, chunk_t *chunk, int fd, size_t len,
                   int *reached_eof, int *socket_error, fd_kind kind) {
  char *dst = chunk->data + chunk->datalen;
  ssize_t r = kind == fd_kind::socket ? recv(fd, dst, len, 0)
                                      : read(fd, dst, len);
  if (r < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK)
      return 0;
    if (socket_error)
      *socket_error = e;
    return -1;
  }
  if (r == 0) {
    log_debug(LD_NET, "Encountered eof on fd %d", fd);
    *reached_eof = 1;
    return 0;
  }
  vek_assert(size_t(r) <= BUF_MAX_LEN);
  buf_commit_read(buf, chunk, size_t(r));
  log_debug(LD_NET, "Read %ld bytes. %d on inbuf.", long(r),
            int(buf->datalen));
  return long(r);
}

int buf_read_from_fd(buf_t *buf, int fd, size_t at_most, int *reached_eof,
                     int *socket_error, fd_kind kind) {
  vek_assert(reached_eof);
  vek_assert(fd >= 0);
  if (BUG(buf->datalen > BUF_MAX_LEN))
    return -1;
  if (BUG(at_most > BUF_MAX_LEN))  // keeps the next test from wrapping
    return -1;
  if (BUG(buf->datalen > BUF_MAX_LEN - at_most))
    return -1;

  size_t total_read = 0;
  while (total_read < at_most) {
    size_t readlen;
    chunk_t *chunk = buf_chunk_for_read(buf, at_most, total_read, &readlen);
    long r = read_to_chunk(buf, chunk, fd, readlen, reached_eof,
                           socket_error, kind);
    if (r < 0)
      return -1;
    total_read += size_t(r);
    if (size_t(r) < readlen)
      break;
  }
  vek_assert(total_read <= BUF_MAX_LEN);
  return int(total_read);
}

// Chunks one flush hands to the kernel at most.
constexpr int FLUSH_MAX_CHUNKS = 64;

// Writes up to SZ bytes, gathered from the chunks in order, in one call
// and drains what went out: every write to a local reader wakes it, so a
// buffer of many chunks must not cost a write each. *OFFERED is what the
// call was given. Returns the bytes written, 0 when the write would
// block, -1 for an error.
long flush_gathered(int fd, buf_t *buf, size_t sz, fd_kind kind,
                    size_t *offered) {
  iovec iov[FLUSH_MAX_CHUNKS];
  int n = 0;
  *offered = 0;
  for (chunk_t *ch = buf->head; ch && *offered < sz && n < FLUSH_MAX_CHUNKS;
       ch = ch->next) {
    const size_t len = std::min(ch->datalen, sz - *offered);
    if (!len)
      continue;
    iov[n].iov_base = ch->data;
    iov[n].iov_len = len;
    ++n;
    *offered += len;
  }
  ssize_t w;
  if (kind == fd_kind::socket) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = size_t(n);
    w = sendmsg(fd, &msg, 0);
  } else {
    w = writev(fd, iov, n);
  }
  if (w < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      log_debug(LD_NET, "write() would block, returning.");
      return 0;
    }
    return -1;
  }
  buf_drain(buf, size_t(w));
  return long(w);
}

int buf_flush_to_fd(buf_t *buf, int fd, size_t sz, fd_kind kind) {
  vek_assert(fd >= 0);
  if (BUG(sz > buf->datalen))
    sz = buf->datalen;

  size_t flushed = 0;
  while (sz) {
    vek_assert(buf->head);
    size_t offered = 0;
    long w = flush_gathered(fd, buf, sz, kind, &offered);
    if (w < 0)
      return -1;
    flushed += size_t(w);
    sz -= size_t(w);
    // Short: the kernel took what it could. Otherwise more remains only
    // when the chunks outnumbered what one call takes.
    if (w == 0 || size_t(w) < offered)
      break;
  }
  vek_assert(flushed <= BUF_MAX_LEN);
  return int(flushed);
}

}  // namespace

int buf_read_from_socket(buf_t *buf, int s, size_t at_most, int *reached_eof,
                         int *socket_error) {
  return buf_read_from_fd(buf, s, at_most, reached_eof, socket_error,
                          fd_kind::socket);
}

int buf_read_from_pipe(buf_t *buf, int fd, size_t at_most, int *reached_eof,
                       int *socket_error) {
  return buf_read_from_fd(buf, fd, at_most, reached_eof, socket_error,
                          fd_kind::pipe);
}

int buf_flush_to_socket(buf_t *buf, int s, size_t sz) {
  return buf_flush_to_fd(buf, s, sz, fd_kind::socket);
}

int buf_flush_to_pipe(buf_t *buf, int fd, size_t sz) {
  return buf_flush_to_fd(buf, fd, sz, fd_kind::pipe);
}
