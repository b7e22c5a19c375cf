// A logging fixture for the logger's tests: logging initialised with the
// start-up queue, and a file destination whose lines can be read back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/err/vekerr.h"
#include "lib/log/log.h"
#include "support/temp_dir.h"

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { init_logging(0); }
  void TearDown() override {
    logs_free_all();
    set_log_time_granularity(1);
    logs_set_domain_logging(0);
    log_set_application_name(nullptr);
    vek_log_reset_sigsafe_err_fds();
  }

  // A new file name in the test's own temporary directory (removed with
  // everything in it after the test).
  std::string new_path() {
    return dir_.sub("log" + std::to_string(n_paths_++));
  }
  static int open_append(const std::string &path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }

  // Adds a file destination that takes DOMAINS at every level from MIN up
  // to err, and returns its path.
  std::string add_capture(int min = LOG_DEBUG,
                          log_domain_mask_t domains = LD_ALL_DOMAINS) {
    log_severity_list_t sev{};
    for (int i = LOG_ERR; i <= min; ++i)
      sev.masks[severity_mask_idx(i)] = domains;
    std::string path = new_path();
    EXPECT_EQ(add_file_log(&sev, path.c_str(), open_append(path)), 0);
    return path;
  }

  static std::string read_file(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0)
      out.append(buf, static_cast<size_t>(n));
    if (fd >= 0)
      close(fd);
    return out;
  }
  // The lines of PATH (without their newlines), header line included.
  static std::vector<std::string> read_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  // The text of LINE after its time prefix "Mon DD HH:MM:SS.mmm [sev] ",
  // whose severity must be SEVERITY; "<no prefix>" when it is malformed.
  static std::string after_prefix(const std::string &line,
                                  const std::string &severity) {
    static const char shape[] = "Aaa 00 00:00:00.000 [";
    const size_t n = sizeof(shape) - 1;
    if (line.size() < n)
      return "<no prefix>";
    for (size_t i = 0; i < n; ++i) {
      const char c = line[i], want = shape[i];
      bool ok = want == 'A'   ? (c >= 'A' && c <= 'Z')
                : want == 'a' ? (c >= 'a' && c <= 'z')
                : want == '0' ? (c >= '0' && c <= '9')
                              : c == want;
      if (!ok)
        return "<no prefix>";
    }
    const std::string tail = severity + "] ";
    if (line.compare(n, tail.size(), tail) != 0)
      return "<no prefix>";
    return line.substr(n + tail.size());
  }

 private:
  temp_dir dir_;
  int n_paths_ = 0;
};
