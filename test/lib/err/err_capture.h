// Captures what the signal-safe writer sends to the error descriptors.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "lib/err/vekerr.h"

class ErrCapture {
 public:
  ErrCapture() {
    if (pipe(fds_) == 0) {
      fcntl(fds_[0], F_SETFL, O_NONBLOCK);
      vek_log_set_sigsafe_err_fds(&fds_[1], 1);
    }
  }
  ~ErrCapture() {
    vek_log_reset_sigsafe_err_fds();
    close(fds_[0]);
    close(fds_[1]);
  }
  ErrCapture(const ErrCapture &) = delete;
  ErrCapture &operator=(const ErrCapture &) = delete;

  // Everything written since the last call.
  std::string take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof(buf))) > 0)
      out.append(buf, size_t(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};
