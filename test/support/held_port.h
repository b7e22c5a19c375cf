// Test helper: a TCP port on 127.0.0.1 (or ::1) that the system picked and
// another socket holds (bound and listening) for the object's lifetime, so
// that the code under test finds it in use. Header-only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class held_port {
 public:
  // A port on ::1 when IPV6, else on 127.0.0.1.
  explicit held_port(bool ipv6 = false) {
    // Children started meanwhile must not inherit it: they would keep the
    // port after release().
    s_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss = {};
    socklen_t len = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (ipv6) {
      auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_addr = in6addr_loopback;
    } else {
      auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    if (s_ < 0 || bind(s_, reinterpret_cast<sockaddr *>(&ss), len) < 0 ||
        listen(s_, 1) < 0 ||
        getsockname(s_, reinterpret_cast<sockaddr *>(&ss), &len) < 0) {
      release();
      return;
    }
    // The port sits at the same place in both address kinds.
    port_ = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  }
  ~held_port() { release(); }
  held_port(const held_port &) = delete;
  held_port &operator=(const held_port &) = delete;

  // The port, 0 when none could be held.
  int port() const { return port_; }
  // Frees the port for others.
  void release() {
    if (s_ >= 0)
      close(s_);
    s_ = -1;
  }

 private:
  int s_ = -1;
  int port_ = 0;
};
