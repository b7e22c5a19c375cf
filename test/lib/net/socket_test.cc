// Socket accounting, close-on-exec, socket pairs, accept and the whole-
// buffer reads and writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/net/address.h"
#include "lib/net/socket.h"
#include "support/log_capture.h"

namespace {

// Both helpers need an open descriptor: fcntl returns -1 on error, and with every bit set that
// would read as true. The tests therefore assert success before asking.
bool is_cloexec(int fd) { return fcntl(fd, F_GETFD) & FD_CLOEXEC; }
bool is_nonblocking(int fd) { return fcntl(fd, F_GETFL) & O_NONBLOCK; }

// Restores the socket maximum after a test changes it.
struct SocketTest : public ::testing::Test {
  // The maximum is shared by the whole process. TearDown also runs after a failed ASSERT, so a
  // lowered limit does not leak into later tests.
  void SetUp() override { saved_max = get_max_sockets(); }
  void TearDown() override { set_max_sockets(saved_max); }
  int saved_max = 0;
  log_capture logs;
};

TEST_F(SocketTest, OpenAndCloseAreCounted) {
  // Counts are compared with a starting value, because the process may already own sockets.
  const int before = get_n_open_sockets();
  int s = vek_open_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(is_cloexec(s));
  EXPECT_FALSE(is_nonblocking(s));
  int t = vek_open_socket_nonblocking(AF_INET6, SOCK_DGRAM, 0);
  // A kernel without IPv6 refuses the family, and the flags can be checked just as well on IPv4.
  if (t < 0 && errno == EAFNOSUPPORT)
    t = vek_open_socket_nonblocking(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(t, 0);
  EXPECT_TRUE(is_cloexec(t));
  EXPECT_TRUE(is_nonblocking(t));
  int u = vek_open_socket_with_extensions(AF_UNIX, SOCK_STREAM, 0, false,
                                          false);
  ASSERT_GE(u, 0);
  EXPECT_FALSE(is_cloexec(u));
  EXPECT_EQ(get_n_open_sockets(), before + 3);

  EXPECT_EQ(vek_close_socket(s), 0);
  EXPECT_EQ(vek_close_socket(t), 0);
  EXPECT_EQ(vek_close_socket(u), 0);
  EXPECT_EQ(get_n_open_sockets(), before);
}

TEST_F(SocketTest, ClosingWhatIsNotOpenKeepsTheCount) {
  int s = vek_open_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  const int before = get_n_open_sockets();
  ASSERT_EQ(close(s), 0);  // closed behind the wrapper's back
  // A close that fails leaves the count alone, so the socket closed directly above is still
  // counted until its ownership is released below.
  EXPECT_EQ(vek_close_socket(s), -1);
  EXPECT_EQ(get_n_open_sockets(), before);
  EXPECT_TRUE(logs.has("Close returned an error"));
  vek_release_socket_ownership(s);  // it was counted when opened
  EXPECT_NE(vek_close_socket_simple(s), 0);
}

TEST_F(SocketTest, LimitHoldsBeforeTheSystemCall) {
  const int owned = get_n_open_sockets();
  // With a maximum of owned + 3, two opens reach owned + 2, one below the maximum, and the third
  // is refused.
  set_max_sockets(owned + 3);
  std::vector<int> opened;
  for (int i = 0; i < 2; ++i) {
    int s = vek_open_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    opened.push_back(s);
  }
  // One below the maximum is the most that may be owned.
  errno = 0;
  EXPECT_EQ(vek_open_socket(AF_INET, SOCK_STREAM, 0), -1);
  EXPECT_EQ(errno, EMFILE);
  int pair[2];
  // A pair is still granted at this point, so the limit is not applied here. It provides a valid
  // descriptor for the accept check.
  ASSERT_EQ(vek_socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  errno = 0;
  EXPECT_EQ(vek_accept_socket(pair[0], (sockaddr *)&ss, &len), -1);
  // The first socket of the pair is not listening, so a real accept would fail with another error.
  // EMFILE shows that the limit was tested first.
  EXPECT_EQ(errno, EMFILE);
  vek_close_socket(pair[0]);
  vek_close_socket(pair[1]);
  for (int s : opened)
    vek_close_socket(s);
  EXPECT_EQ(get_n_open_sockets(), owned);
}

TEST_F(SocketTest, SocketPair) {
  const int before = get_n_open_sockets();
  int fd[2] = {-1, -1};
  ASSERT_EQ(vek_socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  EXPECT_TRUE(is_cloexec(fd[0]));
  EXPECT_TRUE(is_cloexec(fd[1]));
  EXPECT_EQ(get_n_open_sockets(), before + 2);

  const std::string msg = "through the pair";
  // The message is short enough for the socket buffer, so the write finishes although nobody is
  // reading yet.
  EXPECT_EQ(write_all_to_socket(fd[0], msg.data(), msg.size()),
            ssize_t(msg.size()));
  // Closing the writer gives the reader an end of file. Without it, the read would wait for all 64
  // bytes when only 16 were sent.
  vek_close_socket(fd[0]);
  char buf[64];
  // The peer closed early: the short count comes back.
  EXPECT_EQ(read_all_from_socket(fd[1], buf, sizeof(buf)),
            ssize_t(msg.size()));
  EXPECT_EQ(std::string(buf, msg.size()), msg);
  vek_close_socket(fd[1]);
  EXPECT_EQ(get_n_open_sockets(), before);

  // The error comes back as a negative errno value, not as -1 with errno set.
  EXPECT_EQ(vek_socketpair(AF_INET, SOCK_STREAM, 0, fd), -EOPNOTSUPP);
  EXPECT_EQ(get_n_open_sockets(), before);
}

TEST_F(SocketTest, ReadAllRefusesImpossibleCounts) {
  char c;
  errno = 0;
  // A count of size_t(-1) does not fit the signed return type. It must be refused before any read,
  // as the buffer holds a single byte.
  EXPECT_EQ(read_all_from_socket(0, &c, size_t(-1)), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(read_all_from_socket(-1, &c, 1), -1);
  EXPECT_EQ(write_all_to_socket(-1, &c, 1), -1);
}

TEST_F(SocketTest, AcceptOnLoopback) {
  int listener = vek_open_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  vek_addr_t lo;
  vek_addr_from_ipv4h(&lo, 0x7f000001);
  sockaddr_storage ss;
  // Port 0 lets the kernel choose a free port, so the test cannot clash with another listener. The
  // real port is read back with vek_getsockname before connecting.
  socklen_t len = vek_addr_to_sockaddr(&lo, 0, (sockaddr *)&ss, sizeof(ss));
  ASSERT_EQ(bind(listener, (sockaddr *)&ss, len), 0);
  ASSERT_EQ(listen(listener, 4), 0);

  vek_addr_t bound;
  ASSERT_EQ(vek_addr_from_getsockname(&bound, listener), 0);
  EXPECT_EQ(vek_addr_compare(&bound, &lo, CMP_EXACT), 0);
  // The length is both input and output, so it is set to the full buffer size again before the
  // next call.
  len = sizeof(ss);
  ASSERT_EQ(vek_getsockname(listener, (sockaddr *)&ss, &len), 0);

  int client = vek_open_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  // The kernel completes the connection into the listen backlog, so one thread can connect first
  // and accept afterwards.
  ASSERT_EQ(vek_connect_socket(client, (sockaddr *)&ss, len), 0);
  const int before = get_n_open_sockets();
  sockaddr_storage peer;
  socklen_t peer_len = sizeof(peer);
  int server = vek_accept_socket_nonblocking(listener, (sockaddr *)&peer,
                                             &peer_len);
  ASSERT_GE(server, 0);
  EXPECT_EQ(get_n_open_sockets(), before + 1);
  EXPECT_TRUE(is_cloexec(server));
  EXPECT_TRUE(is_nonblocking(server));

  // Nothing waits on the listener now, and it is non-blocking.
  ASSERT_EQ(set_socket_nonblocking(listener), 0);
  peer_len = sizeof(peer);
  // On a blocking listener this call would hang. A failed accept must not add to the count.
  EXPECT_EQ(vek_accept_socket(listener, (sockaddr *)&peer, &peer_len), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(get_n_open_sockets(), before + 1);

  vek_close_socket(server);
  vek_close_socket(client);
  vek_close_socket(listener);
}

// Taking and releasing ownership changes only the count, not the descriptor. After the release,
// fd[1] is closed with plain close, since vek_close_socket would subtract it a second time.
TEST_F(SocketTest, OwnershipOfForeignDescriptors) {
  const int before = get_n_open_sockets();
  int fd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  vek_take_socket_ownership(fd[0]);
  vek_take_socket_ownership(fd[1]);
  EXPECT_EQ(get_n_open_sockets(), before + 2);
  vek_release_socket_ownership(fd[1]);
  EXPECT_EQ(get_n_open_sockets(), before + 1);
  EXPECT_EQ(vek_close_socket(fd[0]), 0);
  EXPECT_EQ(close(fd[1]), 0);
  EXPECT_EQ(get_n_open_sockets(), before);
  // The descriptor was closed just above, so reading its flags fails.
  EXPECT_EQ(set_socket_nonblocking(fd[1]), -1);
  EXPECT_TRUE(logs.has("Couldn't get file status flags"));
}

TEST_F(SocketTest, Hostname) {
  char name[256];
  EXPECT_EQ(vek_gethostname(name, sizeof(name)), 0);
  EXPECT_GT(strlen(name), 0u);
}

}  // namespace
