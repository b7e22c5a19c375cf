// Test helper: the log lines delivered while a log_lines object lives,
// with severity and domains, the function-name prefix left in place and
// the line end removed. Deferred callback messages are flushed first.
#pragma once

#include <string>
#include <vector>

#include "lib/log/log.h"

struct log_line {
  int severity;
  log_domain_mask_t domain;
  std::string text;
};

class log_lines {
 public:
  log_lines() {
    static const bool installed = [] {
      init_logging(1);
      log_severity_list_t all;
      set_log_severity_config(LOG_DEBUG, LOG_ERR, &all);
      add_callback_log(&all, on_message);
      return true;
    }();
    (void)installed;
    flush_pending_log_callbacks();
    store().clear();
  }
  ~log_lines() { store().clear(); }

  const std::vector<log_line> &all() const {
    flush_pending_log_callbacks();
    return store();
  }
  // Lines of SEVERITY whose message is TEXT (after an optional
  // "function: " prefix).
  int count(int severity, const std::string &text) const {
    int n = 0;
    for (const log_line &l : all()) {
      if (l.severity == severity && is_message(l.text, text))
        ++n;
    }
    return n;
  }
  bool has(int severity, const std::string &text) const {
    return count(severity, text) > 0;
  }
  // Lines of SEVERITY, in order, without the BUG-domain reports.
  std::vector<std::string> texts(int severity) const {
    std::vector<std::string> out;
    for (const log_line &l : all()) {
      if (l.severity == severity && l.domain != LD_BUG)
        out.push_back(l.text);
    }
    return out;
  }
  void clear() { store().clear(); }

  static bool is_message(const std::string &line, const std::string &text) {
    if (line == text)
      return true;
    return line.size() > text.size() + 2 &&
           line.compare(line.size() - text.size(), text.size(), text) == 0 &&
           line.compare(line.size() - text.size() - 2, 2, ": ") == 0 &&
           line.find(' ') == line.size() - text.size() - 1;
  }

 private:
  static std::vector<log_line> &store() {
    static std::vector<log_line> lines;
    return lines;
  }
  static void on_message(int severity, log_domain_mask_t domain,
                         const char *msg) {
    std::string text(msg);
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    store().push_back({severity, domain, text});
  }
};
