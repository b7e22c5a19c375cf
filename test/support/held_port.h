// Test helper: a free TCP port on 127.0.0.1 (or ::1) that a socket holds
// (bound and listening) for the object's lifetime, so that the code under
// test finds it in use. Header-only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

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
    if (s_ < 0 || !bind_below_ephemeral(ss, len) || listen(s_, 1) < 0 ||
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
  // Binds S_ to a random port below the range the system hands out to
  // outgoing connections and to binds of port 0: a port taken from that
  // range and released for a daemon was now and then given to another
  // test's connection before the daemon could bind it. Falls back to the
  // system's pick when no such port is free.
  bool bind_below_ephemeral(sockaddr_storage &ss, socklen_t len) {
    constexpr int kLowest = 10000;
    int ephemeral_low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    if (ephemeral_low > kLowest + 1000) {
      static thread_local std::mt19937 pick{std::random_device{}()};
      std::uniform_int_distribution<int> port(kLowest, ephemeral_low - 1);
      for (int attempt = 0; attempt < 100; ++attempt) {
        // The port sits at the same place in both address kinds.
        sin->sin_port = htons(uint16_t(port(pick)));
        if (bind(s_, reinterpret_cast<sockaddr *>(&ss), len) == 0)
          return true;
      }
    }
    sin->sin_port = 0;
    return bind(s_, reinterpret_cast<sockaddr *>(&ss), len) == 0;
  }

  int s_ = -1;
  int port_ = 0;
};
