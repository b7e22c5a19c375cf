/*
 * Runs the minimal write-all helper and the position, seek and truncate helpers on real
 * descriptors. The write helper returns 0 for success rather than a byte count, and -1 for
 * failure. The large transfer needs a second thread draining the pipe, since the writer would
 * otherwise block forever.
 */
#include "lib/fdio/fdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

TEST(Fdio, WriteAllSurvivesShortWrites) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Far more than a pipe holds: the writer must loop over partial writes.
  std::string data(1 << 20, '\0');
  // The pattern repeats every 256 bytes, so most misplaced pieces show up in the final comparison.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7);
  std::string received;
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
      received.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(write_all_to_fd_minimal(fds[1], data.data(), data.size()), 0);
  // Ends the reader's loop, so it comes before the join.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, data);
}

TEST(Fdio, WriteAllReportsFailure) {
  int ro = open("/dev/null", O_RDONLY);
  EXPECT_EQ(write_all_to_fd_minimal(ro, "x", 1), -1);
  close(ro);
  EXPECT_EQ(write_all_to_fd_minimal(-1, "x", 1), -1);
}

TEST(Fdio, SeekAndTruncate) {
  temp_dir dir;
  const std::string path = dir.sub("seek");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello", 5), 5);
  ASSERT_EQ(lseek(fd, 1, SEEK_SET), 1);
  EXPECT_EQ(vek_fd_getpos(fd), 1);
  EXPECT_EQ(vek_fd_seekend(fd), 0);
  EXPECT_EQ(vek_fd_getpos(fd), 5);
  // Truncation also rewinds: the offset goes from 5 to 0, and SEEK_END then finds an empty file.
  EXPECT_EQ(vek_ftruncate(fd), 0);
  EXPECT_EQ(vek_fd_getpos(fd), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 0);
  close(fd);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Pipes have no offset or settable length, so all three helpers fail.
  EXPECT_EQ(vek_fd_seekend(fds[0]), -1);
  EXPECT_EQ(vek_fd_getpos(fds[0]), -1);
  EXPECT_EQ(vek_ftruncate(fds[1]), -1);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
