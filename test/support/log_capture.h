// Test helper: records every log message (all severities and domains)
// delivered from a log_capture's construction to its destruction. Captures
// may nest; each sees the messages of its own lifetime. Logging is
// initialised and the recording callback installed on first use. Other
// threads may log while a capture records (worker threads do); read a
// capture from the test's own thread, after any other threads that log are
// done. Header-only, so tests that link nothing but the logger can use it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/log/log.h"

// One delivered message; MSG is the line without its trailing newline.
struct captured_log_t {
  int severity;
  log_domain_mask_t domain;
  std::string msg;
};

class log_capture {
 public:
  log_capture() {
    install_once();
    flush_pending_log_callbacks();
    std::lock_guard<std::mutex> hold(lock());
    active().push_back(this);
  }
  ~log_capture() {
    std::lock_guard<std::mutex> hold(lock());
    std::erase(active(), this);
  }
  log_capture(const log_capture &) = delete;
  log_capture &operator=(const log_capture &) = delete;

  // Every message so far, in order (deferred callback messages flushed
  // first).
  const std::vector<captured_log_t> &all() const {
    flush_pending_log_callbacks();
    return entries_;
  }
  size_t size() const { return all().size(); }
  void clear() {
    std::lock_guard<std::mutex> hold(lock());
    entries_.clear();
  }

  // Substring searches: messages that contain TEXT, at any severity or at
  // SEVERITY only.
  const captured_log_t *find(std::string_view text) const {
    for (const captured_log_t &e : all()) {
      if (e.msg.find(text) != std::string::npos)
        return &e;
    }
    return nullptr;
  }
  bool has(std::string_view text) const { return find(text) != nullptr; }
  bool has(int severity, std::string_view text) const {
    for (const captured_log_t &e : all()) {
      if (e.severity == severity && e.msg.find(text) != std::string::npos)
        return true;
    }
    return false;
  }
  int count(std::string_view text) const {
    int n = 0;
    for (const captured_log_t &e : all())
      n += e.msg.find(text) != std::string::npos;
    return n;
  }

  // Whole-message matches: messages of SEVERITY that are TEXT, after an
  // optional "function: " prefix (see is_message).
  int count_message(int severity, std::string_view text) const {
    int n = 0;
    for (const captured_log_t &e : all())
      n += e.severity == severity && is_message(e.msg, text);
    return n;
  }
  bool has_message(int severity, std::string_view text) const {
    return count_message(severity, text) > 0;
  }
  // True when LINE is TEXT, or one word, ": " and TEXT.
  static bool is_message(std::string_view line, std::string_view text) {
    if (line == text)
      return true;
    return line.size() > text.size() + 2 && line.ends_with(text) &&
           line.substr(line.size() - text.size() - 2, 2) == ": " &&
           line.find(' ') == line.size() - text.size() - 1;
  }

  // The messages of SEVERITY, in order, without the BUG-domain reports.
  std::vector<std::string> texts(int severity) const {
    std::vector<std::string> out;
    for (const captured_log_t &e : all()) {
      if (e.severity == severity && e.domain != LD_BUG)
        out.push_back(e.msg);
    }
    return out;
  }
  // Adds the recording callback again, for tests whose code under test
  // closed every log destination (a running daemon's new options replace
  // all logs). Call it only after that happened, or messages are recorded
  // twice.
  static void reinstall() {
    install_once();
    add_recording_log();
  }

  // Every message, one per line with its severity, for failure output.
  std::string dump() const {
    std::string out;
    for (const captured_log_t &e : all())
      out += "[" + std::to_string(e.severity) + "] " + e.msg + "\n";
    return out;
  }

 private:
  // Guards the list of captures and their entries against logging threads.
  static std::mutex &lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<log_capture *> &active() {
    static std::vector<log_capture *> captures;
    return captures;
  }
  static void on_message(int severity, log_domain_mask_t domain,
                         const char *msg) {
    std::string_view text(msg);
    if (text.ends_with('\n'))
      text.remove_suffix(1);
    std::lock_guard<std::mutex> hold(lock());
    for (log_capture *c : active())
      c->entries_.push_back({severity, domain, std::string(text)});
  }
  static void install_once() {
    static const bool installed = [] {
      init_logging(1);
      add_recording_log();
      return true;
    }();
    (void)installed;
  }
  static void add_recording_log() {
    log_severity_list_t all{};
    set_log_severity_config(LOG_DEBUG, LOG_ERR, &all);
    add_callback_log(&all, on_message);
  }

  std::vector<captured_log_t> entries_;
};

// Runs FN with err-level messages also written to standard error, so that
// a death test can match the fatal report. Use inside EXPECT_DEATH only:
// the destination stays for the rest of the process.
template <class Fn>
void with_errors_on_stderr(Fn fn) {
  log_capture capture;
  log_severity_list_t err_only{};
  set_log_severity_config(LOG_ERR, LOG_ERR, &err_only);
  add_stream_log(&err_only, "<stderr>", 2);
  fn();
}
