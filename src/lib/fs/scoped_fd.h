// Closes a descriptor when it goes out of scope, so that early returns in
// the file code cannot leak one. Internal to lib/fs.
#pragma once

#include <errno.h>
#include <unistd.h>

class scoped_fd {
 public:
  explicit scoped_fd(int fd) : fd_(fd) {}
  // Keeps errno, so a caller may set it and return before the close.
  ~scoped_fd() {
    if (fd_ >= 0) {
      int saved_errno = errno;
      close(fd_);
      errno = saved_errno;
    }
  }
  scoped_fd(const scoped_fd &) = delete;
  scoped_fd &operator=(const scoped_fd &) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives up ownership; the caller now closes the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; returns close()'s result (0 when nothing was open).
  int close_now() {
    int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? close(fd) : 0;
  }

 private:
  int fd_;
};
