// Test helper: a controller on a daemon's TCP control port, in the test's
// own process. It authenticates without credentials, sends one command at
// a time and reads its whole reply; asynchronous events (code 650) that
// arrive meanwhile are kept apart, each as its lines. Data blocks are
// kept as their lines, the closing "." included. Every wait is bounded.
// Header-only.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/loopback_listener.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

class control_client {
 public:
  using message = std::vector<std::string>;  // lines without CRLF
  static constexpr std::chrono::seconds kReplyWait{20};

  // The TCP control port a daemon wrote to its ControlPortWriteToFile
  // file FILE; 0 when it does not show up within 30 seconds.
  static int port_from_file(const std::string &file) {
    static const std::regex port_line("PORT=127\\.0\\.0\\.1:([0-9]+)");
    int port = 0;
    (void)wait_until(
        "the control port file",
        [&] {
          const std::string text = slurp(file);
          std::smatch m;
          if (std::regex_search(text, m, port_line))
            port = std::stoi(m[1]);
          return port != 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    return port;
  }

  // Connects to 127.0.0.1:PORT and authenticates.
  explicit control_client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(uint16_t(port));
    if (fd_ < 0 ||
        connect(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) {
      loopback_listener::close_fd(fd_);
      return;
    }
    if (command("AUTHENTICATE") != message{"250 OK"})
      loopback_listener::close_fd(fd_);
  }
  ~control_client() { close(); }
  control_client(const control_client &) = delete;
  control_client &operator=(const control_client &) = delete;

  bool ok() const { return fd_ >= 0; }
  void close() { loopback_listener::close_fd(fd_); }

  // Sends COMMAND (CRLF added) and returns its reply; empty when none
  // came within kReplyWait or the connection is gone.
  message command(const std::string &command) {
    if (fd_ < 0 || !send_all(command + "\r\n"))
      return {};
    const auto end = std::chrono::steady_clock::now() + kReplyWait;
    while (replies_.empty() && read_some(end)) {
    }
    if (replies_.empty())
      return {};
    message reply = std::move(replies_.front().lines);
    events_before_reply_ = replies_.front().events_before;
    replies_.erase(replies_.begin());
    return reply;
  }
  // How many events had arrived before the reply command() returned last.
  size_t events_before_reply() const { return events_before_reply_; }

  // Every event received so far, in order.
  const std::vector<message> &events() const { return events_; }

  // Reads events until DONE holds for those received so far; false when
  // it does not within LIMIT.
  bool wait_events(const std::function<bool(const std::vector<message> &)> &done,
                   std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(events_)) {
      if (!read_some(end))
        return false;
    }
    return true;
  }

 private:
  bool send_all(const std::string &data) {
    for (size_t sent = 0; sent < data.size();) {
      const ssize_t n = send(fd_, data.data() + sent, data.size() - sent,
                             MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      sent += size_t(n);
    }
    return true;
  }

  // Reads what arrives before END and files every complete message;
  // false when nothing could be read.
  bool read_some(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (fd_ < 0 || left.count() <= 0 ||
        !loopback_listener::wait_for(fd_, POLLIN, int(left.count())))
      return false;
    char buf[16384];
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      close();
      return false;
    }
    pending_.append(buf, size_t(n));
    for (size_t nl; (nl = pending_.find("\r\n")) != std::string::npos;) {
      file_line(pending_.substr(0, nl));
      pending_.erase(0, nl + 2);
    }
    return true;
  }

  void file_line(const std::string &line) {
    current_.push_back(line);
    if (in_data_) {
      in_data_ = line != ".";
      return;
    }
    const char kind = line.size() >= 4 ? line[3] : ' ';
    if (kind == '+') {
      in_data_ = true;
      return;
    }
    if (kind != ' ')
      return;
    if (current_.front().starts_with("650"))
      events_.push_back(std::move(current_));
    else
      replies_.push_back({std::move(current_), events_.size()});
    current_.clear();
  }

  int fd_ = -1;
  std::string pending_;
  message current_;
  bool in_data_ = false;
  struct reply {
    message lines;
    size_t events_before;
  };
  std::vector<reply> replies_;
  size_t events_before_reply_ = 0;
  std::vector<message> events_;
};
