// Whole-buffer reads and writes on descriptors.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "lib/fdio/fdio.h"

namespace {

// Each slot in fds_ holds -1 once its end is closed. Tests that close an end early keep this rule,
// so TearDown never closes the same number twice.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, pipe(fds_)); }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0)
        close(fd);
    }
  }
  // A reader gets end of file only when no write end is left open, so tests call this before
  // reading to the end.
  void close_write_end() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(PipeTest, ReadAllStopsAtCountOrEndOfFile) {
  ASSERT_EQ(5, write_all_to_fd(fds_[1], "hello", 5));
  char buf[16] = {};
  // The first read takes 3 of the 5 bytes. The next asks for 16 and returns the remaining 2 at end
  // of file, and a further one returns 0.
  EXPECT_EQ(3, read_all_from_fd(fds_[0], buf, 3));
  EXPECT_EQ("hel", std::string(buf, 3));
  close_write_end();
  EXPECT_EQ(2, read_all_from_fd(fds_[0], buf, sizeof(buf)));
  EXPECT_EQ("lo", std::string(buf, 2));
  EXPECT_EQ(0, read_all_from_fd(fds_[0], buf, sizeof(buf)));
}

TEST_F(PipeTest, ReadAllRefusesHugeCounts) {
  char buf[1];
  errno = 0;
  // The pipe is empty with its write end open, so a real read would block here; the count must be
  // refused first.
  EXPECT_EQ(-1, read_all_from_fd(fds_[0], buf, size_t(SSIZE_MAX) - 15));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, read_all_from_fd(-1, buf, 1));
}

TEST_F(PipeTest, WriteAllReportsFailure) {
  close(fds_[0]);
  fds_[0] = -1;
  // SIGPIPE would by default end the process. Ignoring it lets the write fail with EPIPE instead,
  // and the old action is put back below.
  struct sigaction ign = {}, old = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  EXPECT_EQ(-1, write_all_to_fd(fds_[1], "x", 1));
  EXPECT_EQ(EPIPE, errno);
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(-1, write_all_to_fd(-1, "x", 1));
}

TEST(FdioTest, SetposMovesToAnAbsoluteOffset) {
  FILE *f = tmpfile();
  ASSERT_NE(nullptr, f);
  int fd = fileno(f);
  ASSERT_EQ(6, write_all_to_fd(fd, "abcdef", 6));
  // The write left the offset at 6. Moving to 2 leaves 4 of the 6 bytes to read.
  EXPECT_EQ(0, vek_fd_setpos(fd, 2));
  char buf[8] = {};
  EXPECT_EQ(4, read_all_from_fd(fd, buf, sizeof(buf)));
  EXPECT_EQ("cdef", std::string(buf, 4));
  fclose(f);
  EXPECT_EQ(-1, vek_fd_setpos(-1, 0));
}

void on_signal(int) {}

// A large write to a pipe that fills up blocks; a signal arriving then
// (with a handler installed without SA_RESTART) interrupts it. The data
// must still arrive whole.
TEST_F(PipeTest, WriteAllSurvivesInterruptions) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_signal;  // no SA_RESTART
  sigaction(SIGUSR1, &sa, &old);
  const std::string data(1 << 20, 'z');
  // Taken outside the lambda, where pthread_self() would name the reader.
  pthread_t writer_thread = pthread_self();
  std::string got;
  std::thread reader([&] {
    for (int i = 0; i < 5; ++i) {
      // Interruptions spread over a blocked write are what is under test.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(writer_thread, SIGUSR1);
    }
    char buf[65536];
    ssize_t r;
    while ((r = read(fds_[0], buf, sizeof(buf))) > 0)
      got.append(buf, static_cast<size_t>(r));
  });
  ssize_t written = write_all_to_fd(fds_[1], data.data(), data.size());
  // The reader's loop ends only at end of file, so joining before this close would hang.
  close_write_end();
  reader.join();
  // Restored only after the join, when no more signals can come: SIGUSR1's default action ends the
  // process.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(static_cast<ssize_t>(data.size()), written);
  EXPECT_EQ(data.size(), got.size());
}

}  // namespace
