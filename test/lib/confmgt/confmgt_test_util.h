// Test helpers for the configuration manager: a log capture that keeps
// severity, domains and text of every message, and the process-wide
// SipHash key that frozen managers need.
#pragma once

#include <string>
#include <vector>

#include "ext/siphash/siphash.h"
#include "lib/log/log.h"

struct captured_log_t {
  int severity;
  log_domain_mask_t domain;
  std::string msg;
};

// Collects the messages delivered while it lives.
class log_capture {
 public:
  log_capture() {
    static const bool installed = [] {
      init_logging(1);
      log_severity_list_t all{};
      set_log_severity_config(LOG_DEBUG, LOG_ERR, &all);
      add_callback_log(&all, on_message);
      return true;
    }();
    (void)installed;
    messages().clear();
  }
  ~log_capture() { messages().clear(); }

  // The number of messages that contain TEXT.
  int count(const std::string &text) const {
    int n = 0;
    for (const captured_log_t &m : messages())
      n += m.msg.find(text) != std::string::npos;
    return n;
  }
  bool has(const std::string &text) const { return count(text) > 0; }
  // The first message that contains TEXT, or null.
  const captured_log_t *find(const std::string &text) const {
    for (const captured_log_t &m : messages()) {
      if (m.msg.find(text) != std::string::npos)
        return &m;
    }
    return nullptr;
  }
  size_t size() const { return messages().size(); }
  const std::vector<captured_log_t> &all() const { return messages(); }
  void clear() { messages().clear(); }

 private:
  static std::vector<captured_log_t> &messages() {
    static std::vector<captured_log_t> all;
    return all;
  }
  static void on_message(int severity, log_domain_mask_t domain,
                         const char *msg) {
    messages().push_back({severity, domain, msg});
  }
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

// Installs a fixed process-wide SipHash key once.
inline void confmgt_test_set_siphash_key() {
  static const bool done = [] {
    const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    siphash_set_global_key(&key);
    return true;
  }();
  (void)done;
}
