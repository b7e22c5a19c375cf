// Test helper: configuration line lists (config_line_t) as plain values,
// so that tests compare them with EXPECT_EQ and print them on failure, as
// one line of text, and lists made from such values. Header-only; link
// vek_encoding.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "lib/encoding/confline.h"

struct kv {
  std::string key;
  std::string value;
  unsigned command = CONFIG_LINE_NORMAL;

  bool operator==(const kv &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const kv &line) {
  return os << "{" << line.key << ", \"" << line.value << "\", " << line.command
            << "}";
}

// Copies the lines of lst (which stays owned by the caller).
inline std::vector<kv> to_kv(const config_line_t *lst) {
  std::vector<kv> out;
  for (; lst; lst = lst->next)
    out.push_back({lst->key, lst->value, lst->command});
  return out;
}

// The lines of LST (which stays owned by the caller) as "key=value;" each,
// in order; "" for none.
inline std::string lines_text(const config_line_t *lst) {
  std::string out;
  for (; lst; lst = lst->next)
    out += std::string(lst->key) + "=" + lst->value + ";";
  return out;
}

// Takes the list (frees it).
inline std::vector<kv> take_kv(config_line_t *lst) {
  std::vector<kv> out = to_kv(lst);
  config_free_lines(lst);
  return out;
}

// A new list with the given keys and values (commands ignored).
inline config_line_t *make_lines(const std::vector<kv> &lines) {
  config_line_t *lst = nullptr;
  for (const kv &line : lines)
    config_line_append(&lst, line.key.c_str(), line.value.c_str());
  return lst;
}
