// Splitting a configuration value into words: config_words_t owns the
// pieces of one split (blank-separated by default, or at a separator, at
// most MAX pieces when MAX > 0, empty pieces dropped, spaces trimmed), and
// split_blank_fields gives views of the blank-separated fields.
#pragma once

#include <string_view>
#include <vector>

#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_split.h"

class config_words_t {
 public:
  explicit config_words_t(const char *line, const char *sep = nullptr,
                          int max = 0)
      : list_(smartlist_new()) {
    smartlist_split_string(list_, line, sep,
                           SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY, max);
  }
  ~config_words_t() { smartlist_free_all(list_); }
  config_words_t(const config_words_t &) = delete;
  config_words_t &operator=(const config_words_t &) = delete;

  int size() const { return smartlist_len(list_); }
  const char *operator[](int i) const {
    return static_cast<const char *>(smartlist_get(list_, i));
  }
  // The pieces as a list of strings (borrowed).
  const smartlist_t *list() const { return list_; }

 private:
  smartlist_t *list_;
};

// The fields of VALUE separated by spaces and tabs, empty fields dropped.
// The views point into VALUE.
inline std::vector<std::string_view> split_blank_fields(
    std::string_view value) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while ((pos = value.find_first_not_of(" \t", pos)) !=
         std::string_view::npos) {
    size_t end = value.find_first_of(" \t", pos);
    if (end == std::string_view::npos)
      end = value.size();
    fields.push_back(value.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}
