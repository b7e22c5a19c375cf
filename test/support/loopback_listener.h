// Test helper: a listening socket on 127.0.0.1 (a port the system picks)
// or on a local-socket path, and small bounded socket waits for the peers
// that tests play. Header-only.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

class loopback_listener {
 public:
  // TCP on 127.0.0.1.
  loopback_listener() {
    s_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (s_ < 0 || bind(s_, reinterpret_cast<sockaddr *>(&sin), len) < 0 ||
        listen(s_, 8) < 0 ||
        getsockname(s_, reinterpret_cast<sockaddr *>(&sin), &len) < 0) {
      close_fd(s_);
      return;
    }
    port_ = ntohs(sin.sin_port);
  }
  // A local socket at PATH (which must fit).
  explicit loopback_listener(const std::string &path) {
    s_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    if (s_ < 0 || path.size() >= sizeof(sun.sun_path)) {
      close_fd(s_);
      return;
    }
    memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    if (bind(s_, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) < 0 ||
        listen(s_, 8) < 0)
      close_fd(s_);
  }
  ~loopback_listener() { close_fd(s_); }
  loopback_listener(const loopback_listener &) = delete;
  loopback_listener &operator=(const loopback_listener &) = delete;

  bool ok() const { return s_ >= 0; }
  int port() const { return port_; }
  // The next connection (the caller closes it), or -1 after TIMEOUT_MS.
  int accept_one(int timeout_ms = 5000) const {
    return wait_for(s_, POLLIN, timeout_ms) ? accept(s_, nullptr, nullptr)
                                            : -1;
  }

  // True when FD is ready for EVENTS within TIMEOUT_MS.
  static bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p = {fd, events, 0};
    return poll(&p, 1, timeout_ms) == 1;
  }
  static void close_fd(int &fd) {
    if (fd >= 0)
      close(fd);
    fd = -1;
  }

 private:
  int s_ = -1;
  int port_ = 0;
};
