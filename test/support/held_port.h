// Test helper: a TCP port on 127.0.0.1 that the system picked and another
// socket holds (bound and listening) for the object's lifetime, so that
// the code under test finds it in use. Header-only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class held_port {
 public:
  held_port() {
    // Children started meanwhile must not inherit it: they would keep the
    // port after release().
    s_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (s_ < 0 ||
        bind(s_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0 ||
        listen(s_, 1) < 0 ||
        getsockname(s_, reinterpret_cast<sockaddr *>(&sin), &len) < 0) {
      release();
      return;
    }
    port_ = ntohs(sin.sin_port);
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
