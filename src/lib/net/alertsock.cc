/*
 * Builds a wake-up channel by trying eventfd, then a pipe, then a socket pair, until an attempt
 * succeeds or fails for good. A successful attempt stores its descriptors together with the
 * matching alert and drain functions, so users call through the record without knowing the kind.
 * Non-blocking mode is essential: an alert on a full channel returns at once, and draining stops
 * when nothing is left. Closing looks at the stored alert function to choose the right close call,
 * so the record must have been filled first.
 */
#include "lib/net/alertsock.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/err/util_bug.h"
#include "lib/net/socket.h"

namespace {

// Retries on EINTR; EAGAIN (a full or empty descriptor) counts as success.
template <class Op>
int retry_io(Op op) {
  for (;;) {
    if (op() >= 0)
      return 0;
    if (errno == EINTR)
      continue;
    // A full channel already holds an unread alert that will wake the reader, and an empty one has
    // nothing to drain.
    return errno == EAGAIN ? 0 : -errno;
  }
}

int eventfd_alert(int fd) {
  // An eventfd write takes an 8-byte integer and adds it to the counter, so repeated alerts merge.
  const uint64_t one = 1;
  int r = retry_io([&] { return write(fd, &one, sizeof(one)); });
  return r < 0 ? -1 : 0;
}

int eventfd_drain(int fd) {
  uint64_t value = 0;
  // One read returns the whole counter and resets it to zero, so no loop like drain_pieces is
  // needed.
  return retry_io([&] { return read(fd, &value, sizeof(value)); });
}

int pipe_alert(int fd) {
  return retry_io([&] { return write(fd, "x", 1); });
}

int sock_alert(int fd) {
  return retry_io([&] { return send(fd, "x", 1, 0); });
}

// Reads 32-byte pieces until a read returns 0 or fails.
template <class Read>
int drain_pieces(Read rd) {
  char buf[32];
  for (;;) {
    // Even a short read leads to another one, so the loop normally ends on EAGAIN. A blocking
    // descriptor would hang here.
    ssize_t r = rd(buf, sizeof(buf));
    if (r > 0)
      continue;
    if (r == 0 || errno == EAGAIN)
      return 0;
    if (errno != EINTR)
      return -errno;
  }
}

int pipe_drain(int fd) {
  return drain_pieces([fd](char *b, size_t n) { return read(fd, b, n); });
}

int sock_drain(int fd) {
  return drain_pieces([fd](char *b, size_t n) { return recv(fd, b, n, 0); });
}

bool set_cloexec_nonblock(int fd) {
  // F_SETFL replaces the status flags, so the current ones are read first and kept.
  int fl = fcntl(fd, F_GETFL);
  return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && fl >= 0 &&
         fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

void set_kind(alert_sockets_t *socks, int rfd, int wfd, int (*alert)(int),
              int (*drain)(int)) {
  socks->read_fd = rfd;
  socks->write_fd = wfd;
  socks->alert_fn = alert;
  socks->drain_fn = drain;
}

// Each returns 1 (made), 0 (this kind is unavailable: try the next) or -1
// (made but unusable: give up).
int try_eventfd(alert_sockets_t *socks, bool atomic_flags) {
  // Setting the flags in the creating call leaves no moment in which another thread's fork and
  // exec could inherit the descriptor.
  int fd = atomic_flags ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : eventfd(0, 0);
  if (fd < 0)
    return 0;
  if (!atomic_flags && !set_cloexec_nonblock(fd)) {
    vek_assert_nonfatal_unreached();
    close(fd);
    return -1;
  }
  // One descriptor serves as both ends, which alert_sockets_close has to allow for.
  set_kind(socks, fd, fd, eventfd_alert, eventfd_drain);
  return 1;
}

int try_pipe(alert_sockets_t *socks, bool atomic_flags) {
  int fds[2];
  if ((atomic_flags ? pipe2(fds, O_CLOEXEC | O_NONBLOCK) : pipe(fds)) < 0)
    return 0;
  if (!atomic_flags &&
      !(set_cloexec_nonblock(fds[0]) && set_cloexec_nonblock(fds[1]))) {
    vek_assert_nonfatal_unreached();
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  set_kind(socks, fds[0], fds[1], pipe_alert, pipe_drain);
  return 1;
}

// These descriptors come from the socket wrapper and so go back through vek_close_socket, here and
// in alert_sockets_close.
int try_socketpair(alert_sockets_t *socks) {
  int fds[2];
  if (vek_socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
    return 0;
  if (set_socket_nonblocking(fds[0]) < 0 ||
      set_socket_nonblocking(fds[1]) < 0) {
    vek_assert_nonfatal_unreached();
    vek_close_socket(fds[0]);
    vek_close_socket(fds[1]);
    return -1;
  }
  set_kind(socks, fds[0], fds[1], sock_alert, sock_drain);
  return 1;
}

}  // namespace

int alert_sockets_create(alert_sockets_t *socks, unsigned flags) {
  vek_assert(socks);
  socks->read_fd = socks->write_fd = -1;
  // 0 means undecided. Both 1 and -1 skip the remaining attempts, so an unusable eventfd doesn't
  // fall back to a pipe.
  int r = 0;
  if (!(flags & ASOCKS_NOEVENTFD2))
    r = try_eventfd(socks, true);
  if (r == 0 && !(flags & ASOCKS_NOEVENTFD))
    r = try_eventfd(socks, false);
  if (r == 0 && !(flags & ASOCKS_NOPIPE2))
    r = try_pipe(socks, true);
  if (r == 0 && !(flags & ASOCKS_NOPIPE))
    r = try_pipe(socks, false);
  if (r == 0 && !(flags & ASOCKS_NOSOCKETPAIR))
    r = try_socketpair(socks);
  return r == 1 ? 0 : -1;
}

void alert_sockets_close(alert_sockets_t *socks) {
  vek_assert(socks);
  if (socks->alert_fn == sock_alert) {
    if (socks->read_fd >= 0)
      vek_close_socket(socks->read_fd);
    if (socks->write_fd >= 0)
      vek_close_socket(socks->write_fd);
  } else {
    if (socks->read_fd >= 0)
      close(socks->read_fd);
    // An eventfd has the same number at both ends; a second close could hit a descriptor opened
    // meanwhile by another thread.
    if (socks->write_fd >= 0 && socks->write_fd != socks->read_fd)
      close(socks->write_fd);
  }
  socks->read_fd = socks->write_fd = -1;
}
