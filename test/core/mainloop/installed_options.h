// Test helper: an all-zero options object installed as the daemon's
// options for the helper's lifetime (the previous ones come back after),
// with DisableOOSCheck at its default (1). Tests set the fields they need
// through options(). Nothing the object points to is freed: set no owned
// fields.
#pragma once

#include <memory>

#include "app/config/config.h"

class installed_options {
 public:
  installed_options() : options_(std::make_unique<or_options_t>()) {
    options_->DisableOOSCheck = 1;
    previous_ = options_swap_global(options_.get());
  }
  ~installed_options() { options_swap_global(previous_); }
  installed_options(const installed_options &) = delete;
  installed_options &operator=(const installed_options &) = delete;

  or_options_t *options() { return options_.get(); }

 private:
  std::unique_ptr<or_options_t> options_;
  or_options_t *previous_ = nullptr;
};
