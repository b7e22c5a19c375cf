// Test helper: collects the messages the logger delivers while a
// log_capture lives.
#pragma once

#include <string>
#include <vector>

#include "lib/log/log.h"

class log_capture {
 public:
  log_capture() {
    // A local static runs this once per process, so the callback is added once however many
    // captures are made.
    static const bool installed = [] {
      init_logging(1);
      log_severity_list_t all;
      set_log_severity_config(LOG_DEBUG, LOG_ERR, &all);
      add_callback_log(&all, on_message);
      return true;
    }();
    (void)installed;
    // The list is shared by all instances, so a new capture starts empty, and also empties one
    // that is still alive.
    messages().clear();
  }
  ~log_capture() { messages().clear(); }

  // True when some message contains TEXT.
  bool has(const std::string &text) const {
    for (const std::string &m : messages()) {
      if (m.find(text) != std::string::npos)
        return true;
    }
    return false;
  }
  size_t count() const { return messages().size(); }

 private:
  static std::vector<std::string> &messages() {
    static std::vector<std::string> all;
    return all;
  }
  static void on_message(int, log_domain_mask_t, const char *msg) {
    messages().push_back(msg);
  }
};
