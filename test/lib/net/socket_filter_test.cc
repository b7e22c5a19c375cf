// The minimum-payload filter on UDP sockets: over IPv4 and IPv6 loopback,
// datagrams shorter than the minimum never reach the reader, the rest
// arrive whole and in order.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/net/socket.h"

namespace {

// A bound UDP socket on FAMILY's loopback and its address.
struct udp_endpoint {
  explicit udp_endpoint(int family) {
    s = socket(family, SOCK_DGRAM, 0);
    if (s < 0)
      return;
    addr = {};
    if (family == AF_INET) {
      auto *sin = reinterpret_cast<sockaddr_in *>(&addr);
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(*sin);
    } else {
      auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&addr);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_addr = in6addr_loopback;
      len = sizeof(*sin6);
    }
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), len) < 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) < 0) {
      close(s);
      s = -1;
    }
  }
  ~udp_endpoint() {
    if (s >= 0)
      close(s);
  }
  udp_endpoint(const udp_endpoint &) = delete;
  udp_endpoint &operator=(const udp_endpoint &) = delete;

  int s = -1;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

TEST(SocketFilter, DatagramsShorterThanTheMinimumNeverArrive) {
  struct row {
    const char *name;
    int family;
    size_t min_len;
  } rows[] = {
      {"IPv4, a DNS header", AF_INET, 12},
      {"IPv6, a DNS header", AF_INET6, 12},
      {"IPv4, one byte", AF_INET, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    udp_endpoint server(r.family);
    if (server.s < 0 && r.family == AF_INET6)
      continue;  // no IPv6 loopback here
    ASSERT_GE(server.s, 0);
    ASSERT_EQ(0, set_udp_socket_min_payload(server.s, r.min_len))
        << strerror(errno);
    const int client = socket(r.family, SOCK_DGRAM, 0);
    ASSERT_GE(client, 0);
    const std::vector<size_t> sizes = {0, 1, r.min_len - 1, r.min_len,
                                       r.min_len + 1, 512};
    std::vector<size_t> expected;
    for (const size_t n : sizes) {
      const std::string payload(n, 'x');
      ASSERT_EQ(ssize_t(n),
                sendto(client, payload.data(), n, 0,
                       reinterpret_cast<sockaddr *>(&server.addr),
                       server.len));
      if (n >= r.min_len)
        expected.push_back(n);
    }
    // Loopback keeps the order: once the last one is in, so is the rest.
    std::vector<size_t> received;
    char buf[1024];
    pollfd p = {server.s, POLLIN, 0};
    while ((received.empty() || received.back() != sizes.back()) &&
           poll(&p, 1, 5000) == 1)
      received.push_back(size_t(recv(server.s, buf, sizeof(buf), 0)));
    EXPECT_EQ(expected, received);
    close(client);
  }
}

TEST(SocketFilter, RefusesWhatIsNoSocket) {
  errno = 0;
  EXPECT_EQ(-1, set_udp_socket_min_payload(-1, 12));
  EXPECT_NE(0, errno);
}

}  // namespace
