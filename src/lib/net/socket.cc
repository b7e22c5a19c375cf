// Socket wrappers with close-on-exec and owned-socket accounting.
#include "lib/net/socket.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "lib/err/util_bug.h"
#include "lib/fdio/read_all.h"
#include "lib/lock/compat_mutex.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

namespace {

// Atomic, so the limit can be read without taking the mutex that guards the count.
std::atomic<int> max_sockets{1024};
int n_sockets_open = 0;  // guarded by accounting_mutex()

// The static local is initialised once even when several threads arrive together, so sockets can
// be opened before any start-up hook has run.
vek_mutex_t *accounting_mutex() {
  static vek_mutex_t *mutex = vek_mutex_new();
  return mutex;
}

// Adds DELTA to the owned count.
void count_sockets(int delta) {
  vek_mutex_guard guard(accounting_mutex());
  n_sockets_open += delta;
}

// True when the daemon may own one more socket; sets EMFILE otherwise.
bool may_own_another_socket() {
  // Refusal starts one below the maximum: with 1024, a request made while 1023 are owned fails.
  // The count is read through get_n_open_sockets, which takes the mutex itself, so this must not
  // be called with it held.
  if (get_n_open_sockets() >= max_sockets.load() - 1) {
    errno = EMFILE;
    return false;
  }
  return true;
}

// Sets close-on-exec and O_NONBLOCK by fcntl where the system could not do
// it atomically. Returns 0, or -1 after logging (errno kept).
int set_flags_by_fcntl(int s, bool cloexec, bool nonblock,
                       log_domain_mask_t cloexec_domain) {
  if (cloexec && fcntl(s, F_SETFD, FD_CLOEXEC) == -1) {
    int e = errno;
    log_warn(cloexec_domain, "Couldn't set FD_CLOEXEC: %s", strerror(e));
    errno = e;
    return -1;
  }
  if (nonblock && set_socket_nonblocking(s) == -1)
    return -1;
  return 0;
}

// The same bits serve both socket(), where they are joined to the type, and accept4(), where they
// are the flags argument.
int type_flags(bool cloexec, bool nonblock) {
  return (cloexec ? SOCK_CLOEXEC : 0) | (nonblock ? SOCK_NONBLOCK : 0);
}

}  // namespace

// Checks the limit first, then creates, then counts, so no failure path has a count to undo.
int vek_open_socket_with_extensions(int domain, int type, int protocol,
                                    bool cloexec, bool nonblock) {
  if (!may_own_another_socket())
    return -1;
  int s = socket(domain, type | type_flags(cloexec, nonblock), protocol);
  if (s < 0) {
    // EINVAL may also mean that the arguments themselves are bad; the plain call then fails too,
    // and its errno is what the caller sees.
    if (errno != EINVAL)
      return -1;
    // A system without the atomic type flags.
    s = socket(domain, type, protocol);
    if (s < 0)
      return -1;
    if (set_flags_by_fcntl(s, cloexec, nonblock, LD_FS) < 0) {
      int e = errno;
      // The plain close is used because this descriptor has not been counted yet; vek_close_socket
      // would take one off for it. The errno of the failed step is put back, as closing may change
      // it.
      vek_close_socket_simple(s);
      errno = e;
      return -1;
    }
  }
  count_sockets(+1);
  return s;
}

int vek_open_socket(int domain, int type, int protocol) {
  return vek_open_socket_with_extensions(domain, type, protocol, true, false);
}

int vek_open_socket_nonblocking(int domain, int type, int protocol) {
  return vek_open_socket_with_extensions(domain, type, protocol, true, true);
}

int vek_accept_socket_with_extensions(int sockfd, struct sockaddr *addr,
                                      socklen_t *len, bool cloexec,
                                      bool nonblock) {
  if (!may_own_another_socket())
    return -1;
  int s = accept4(sockfd, addr, len, type_flags(cloexec, nonblock));
  if (s < 0) {
    // ENOSYS means that the system has no accept4 at all, EINVAL that it may not know the flags.
    // Other errors, such as EAGAIN on a non-blocking listener, go straight back to the caller.
    if (errno != EINVAL && errno != ENOSYS)
      return s;
    s = accept(sockfd, addr, len);
    if (s < 0)
      return s;
    if (set_flags_by_fcntl(s, cloexec, nonblock, LD_NET) < 0) {
      int e = errno;
      if (close(s) < 0)
        log_info(LD_NET, "Close returned an error: %s", strerror(errno));
      errno = e;
      return -1;
    }
  }
  count_sockets(+1);
  return s;
}

int vek_accept_socket(int sockfd, struct sockaddr *addr, socklen_t *len) {
  return vek_accept_socket_with_extensions(sockfd, addr, len, true, false);
}

int vek_accept_socket_nonblocking(int sockfd, struct sockaddr *addr,
                                  socklen_t *len) {
  return vek_accept_socket_with_extensions(sockfd, addr, len, true, true);
}

int vek_connect_socket(int sock, const struct sockaddr *address,
                       socklen_t address_len) {
  return connect(sock, address, address_len);
}

// Errors come back as negative numbers rather than through errno. Unlike opening and accepting,
// this does not consult the maximum, though both ends add to the count.
int vek_socketpair(int family, int type, int protocol, int fd[2]) {
  if (socketpair(family, type | SOCK_CLOEXEC, protocol, fd) < 0) {
    if (errno != EINVAL)
      return -errno;
    if (socketpair(family, type, protocol, fd) < 0)
      return -errno;
    for (int i = 0; i < 2; ++i) {
      // If either end cannot be marked, both are closed. Neither has been counted at this point,
      // so plain close() is right.
      if (fd[i] >= 0 && fcntl(fd[i], F_SETFD, FD_CLOEXEC) == -1) {
        int e = errno;
        close(fd[0]);
        close(fd[1]);
        return -e;
      }
    }
  }
  count_sockets((fd[0] >= 0) + (fd[1] >= 0));
  return 0;
}

// Hands back the error number itself, so that vek_close_socket can still use it after logging,
// which may change errno.
int vek_close_socket_simple(int s) {
  if (close(s) != 0)
    return errno;
  return 0;
}

int vek_close_socket(int s) {
  const int err = vek_close_socket_simple(s);
  if (err)
    log_info(LD_NET, "Close returned an error: %s", strerror(err));
  vek_mutex_guard guard(accounting_mutex());
  // After any other close error the descriptor is still taken off the count, since the owner is
  // done with it.
  if (err != EBADF)  // a descriptor that was not open was never counted
    --n_sockets_open;
  vek_assert_nonfatal(n_sockets_open >= 0);
  return err ? -1 : 0;
}

// Only the number changes: the descriptor is not looked at, and the maximum is not applied. Each
// call needs a later vek_close_socket or vek_release_socket_ownership to balance it.
void vek_take_socket_ownership(int s) {
  (void)s;
  count_sockets(+1);
}

void vek_release_socket_ownership(int s) {
  (void)s;
  count_sockets(-1);
}

int get_n_open_sockets(void) {
  vek_mutex_guard guard(accounting_mutex());
  return n_sockets_open;
}

int get_max_sockets(void) { return max_sockets.load(); }

void set_max_sockets(int n) { max_sockets.store(n); }

int set_socket_nonblocking(int s) {
  int flags = fcntl(s, F_GETFL, 0);
  if (flags == -1) {
    log_warn(LD_NET, "Couldn't get file status flags: %s", strerror(errno));
    return -1;
  }
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
  if (fcntl(s, F_SETFL, flags | O_NONBLOCK) == -1) {
    log_warn(LD_NET, "Couldn't set file status flags: %s", strerror(errno));
    return -1;
  }
  return 0;
}

int set_socket_nodelay(int s) {
  const int one = 1;
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == -1) {
    log_warn(LD_NET, "Couldn't disable delayed sending: %s", strerror(errno));
    return -1;
  }
  return 0;
}

int vek_getsockname(int sock, struct sockaddr *address,
                    socklen_t *address_len) {
  return getsockname(sock, address, address_len);
}

// The storage type has room for an address of either IP family, and the family is read from what
// the system filled in.
int vek_addr_from_getsockname(vek_addr_t *addr_out, int sock) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  memset(&ss, 0, sizeof(ss));
  if (vek_getsockname(sock, reinterpret_cast<struct sockaddr *>(&ss), &len) <
      0)
    return -1;
  return vek_addr_from_sockaddr(addr_out,
                                reinterpret_cast<struct sockaddr *>(&ss),
                                nullptr);
}

ssize_t read_all_from_socket(int sock, char *buf, size_t count) {
  // The shared loop's bound is the size ceiling.
  static_assert(SIZE_T_CEILING == size_t(SSIZE_MAX) - 16);
  // Supplies just the receiving step; read_all_with does the looping, and recv returning 0 marks
  // the peer's end of stream.
  return read_all_with(buf, count, [sock](char *dst, size_t room) {
    return recv(sock, dst, room, 0);
  });
}

ssize_t write_all_to_socket(int fd, const char *buf, size_t count) {
  // Keeps the count within what the signed return value can hold.
  vek_assert(count < size_t(SSIZE_MAX));
  size_t written = 0;
  while (written < count) {
    // One send may take only part of the data, so the loop goes on from where it stopped: 1000
    // bytes with 600 taken leads to a second call for 400. An error part of the way, including
    // EAGAIN on a non-blocking socket, returns -1 without telling how much was already sent.
    ssize_t r = send(fd, buf + written, count - written, 0);
    if (r < 0)
      return -1;
    written += size_t(r);
  }
  return ssize_t(count);
}

int vek_gethostname(char *name, size_t namelen) {
  return gethostname(name, namelen);
}
