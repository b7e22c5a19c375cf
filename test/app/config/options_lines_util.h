// Test helper: a bare options object (all zero, no options manager) whose
// line options a test fills; the lines and derived strings are freed with
// it.
#pragma once

#include <vector>

#include "app/config/or_options_st.h"
#include "lib/encoding/confline.h"

class bare_options {
 public:
  bare_options() { o_.LogTimeGranularity = 1000; }
  ~bare_options() {
    for (config_line_t **field : fields_)
      config_free_lines(*field);
  }
  bare_options(const bare_options &) = delete;
  bare_options &operator=(const bare_options &) = delete;

  // Appends VALUE to the line option FIELD (of this object).
  void add(config_line_t *or_options_t::*field, const char *value) {
    config_line_t **lines = &(o_.*field);
    if (!*lines)
      fields_.push_back(lines);
    config_line_append(lines, "Line", value);
  }
  or_options_t *get() { return &o_; }
  or_options_t *operator->() { return &o_; }

 private:
  or_options_t o_{};
  std::vector<config_line_t **> fields_;
};
