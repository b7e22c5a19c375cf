// Test helpers for address policies: installed options built from text,
// policies parsed from one option value, and policies as text rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "core/or/policy/policies.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

// Options at their defaults plus TEXT (configuration lines), installed as
// the current options for the object's lifetime.
class installed_options {
 public:
  explicit installed_options(const std::string &text = "") {
    const config_mgr_t *mgr = options_mgr_for_test();
    options_ = options_new();
    options_init(options_);
    config_line_t *lines = nullptr;
    EXPECT_EQ(0, config_get_lines(text.c_str(), &lines, 0));
    char *msg = nullptr;
    EXPECT_EQ(0, config_assign(mgr, options_, lines, 0, &msg))
        << (msg ? msg : "");
    vek_free(msg);
    config_free_lines(lines);
    previous_ = options_swap_global(options_);
  }
  ~installed_options() {
    options_swap_global(previous_);
    or_options_free(options_);
  }
  installed_options(const installed_options &) = delete;
  installed_options &operator=(const installed_options &) = delete;
  or_options_t *get() { return options_; }

 private:
  or_options_t *options_ = nullptr;
  or_options_t *previous_ = nullptr;
};

// The policy of one option value (NULL on failure); free with
// addr_policy_list_free.
inline smartlist_t *policy_of(const std::string &value,
                              int assume_action = ASSUME_NONE) {
  config_line_t line{};
  line.key = const_cast<char *>("ExitPolicy");
  line.value = const_cast<char *>(value.c_str());
  smartlist_t *out = nullptr;
  if (parse_addr_policy(&line, &out, assume_action) < 0)
    return nullptr;
  return out;
}

// Each entry in text form (descriptor form when FOR_DESC).
inline std::vector<std::string> policy_rows(const smartlist_t *policy,
                                            bool for_desc = false) {
  std::vector<std::string> out;
  for (auto *p : smartlist_items<const addr_policy_t>(policy)) {
    char buf[128];
    EXPECT_GE(policy_write_item(buf, sizeof(buf), p, for_desc), 0);
    out.push_back(buf);
  }
  return out;
}

// The owned policy of a test, freed at scope end.
struct scoped_policy {
  smartlist_t *p = nullptr;
  explicit scoped_policy(smartlist_t *list = nullptr) : p(list) {}
  ~scoped_policy() { addr_policy_list_free(p); }
  scoped_policy(const scoped_policy &) = delete;
  scoped_policy &operator=(const scoped_policy &) = delete;
};

