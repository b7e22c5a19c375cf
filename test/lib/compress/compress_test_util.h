// Helpers of the compression tests: sample inputs and a log capture.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log/log.h"

// Text that compresses like a directory document: repeated keywords with
// varying numbers, deterministic.
inline std::string sample_text(size_t len) {
  std::string out;
  uint32_t x = 12345;
  while (out.size() < len) {
    x = x * 1103515245u + 12345u;
    out += "router node" + std::to_string(x % 9973) + " 10." +
           std::to_string(x % 251) + ".0.1 9001 0 0\nbandwidth " +
           std::to_string(x >> 8) + "\n";
  }
  out.resize(len);
  return out;
}

// Captures every log message at warn or more severe (and protocol
// complaints at info) while alive.
class LogCapture {
 public:
  LogCapture() {
    messages().clear();
    init_logging(1);
    log_severity_list_t sev{};
    for (int i = LOG_ERR; i <= LOG_INFO; ++i)
      sev.masks[severity_mask_idx(i)] = LD_ALL_DOMAINS;
    add_callback_log(&sev, [](int, log_domain_mask_t, const char *msg) {
      messages().push_back(msg);
    });
  }
  ~LogCapture() { logs_free_all(); }
  // True when some captured message contains TEXT.
  static bool saw(const std::string &text) {
    for (const std::string &m : messages()) {
      if (m.find(text) != std::string::npos)
        return true;
    }
    return false;
  }
  static std::vector<std::string> &messages() {
    static std::vector<std::string> all;
    return all;
  }
};
