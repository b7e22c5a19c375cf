// Transparent proxying on this system: no packet-filter device is needed,
// and a socket that no firewall rule redirected has no original
// destination.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/or/stream/connection_edge.h"
#include "lib/net/address.h"

namespace {

#ifdef __linux__
TEST(TransparentProxy, NoDeviceToOpen) { EXPECT_GE(get_pf_socket(), 0); }

TEST(TransparentProxy, UnredirectedSocketsHaveNoOriginalDestination) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 is left in the zeroed struct, so bind picks a free port and getsockname below writes
  // the chosen one back into sin for connect to use.
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&sin),
                    sizeof(sin)));
  ASSERT_EQ(0, listen(listener, 1));
  socklen_t len = sizeof(sin);
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&sin),
                           &len));
  // One thread can play both ends because the kernel completes the handshake into the listen
  // backlog, so connect returns before accept is called.
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr *>(&sin),
                       sizeof(sin)));
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  vek_addr_t addr;
  uint16_t port = 0;
  // Cleared so that an errno left by an earlier call cannot pass for the lookup's own. Either
  // error below is accepted, since which one appears depends on the machine.
  errno = 0;
  EXPECT_EQ(-1, get_original_destination(accepted, &addr, &port));
  EXPECT_TRUE(errno == ENOENT || errno == ENOPROTOOPT) << errno;

  // A Unix socket pair has no IP address family, hence a different error from the TCP case.
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  EXPECT_EQ(-1, get_original_destination(pair[0], &addr, &port));
  EXPECT_EQ(EAFNOSUPPORT, errno);
  for (int fd : {listener, client, accepted, pair[0], pair[1]})
    close(fd);
}
#endif

}  // namespace
