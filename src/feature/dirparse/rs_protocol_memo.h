// The checked and summarised "pr" and "v" lines of one document's entries,
// by text: a consensus lists thousands of relays but far fewer distinct
// protocol and platform lines, and checking and summarising each would
// otherwise be most of an entry's cost. One memo per document, dropped
// with it; it keeps copies of at most kMaxTexts distinct pairs (later ones
// are worked out every time). Main thread, like the parser.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/or/versions/protover_summary.h"

class rs_protocol_memo {
 public:
  // The protocol list PROTOCOLS and the platform VERSION (may be null) of
  // one entry: 0 with their summary in *OUT, or -1 when the list is
  // invalid (silently, as the entry parser wants it).
  int summarize(const char *protocols, const char *version,
                protover_summary_flags_t *out);

 private:
  static constexpr size_t kMaxTexts = 1024;
  struct verdict {
    bool invalid = false;
    protover_summary_flags_t summary{};
  };
  // One entry's texts, borrowed: looked up without copying them.
  struct texts {
    std::string_view protocols;
    bool has_version;  // no "v" line is not an empty one
    std::string_view version;
  };
  // A pair kept: the protocols, a NUL, then "v" and the version or "-"
  // alone (the list never holds a NUL).
  static texts split(const std::string &kept);
  static std::string join(const texts &t);
  struct hash {
    using is_transparent = void;
    size_t operator()(const texts &t) const;
    size_t operator()(const std::string &kept) const {
      return (*this)(split(kept));
    }
  };
  struct equal {
    using is_transparent = void;
    bool operator()(const texts &a, const texts &b) const {
      return a.protocols == b.protocols && a.has_version == b.has_version &&
             a.version == b.version;
    }
    bool operator()(const std::string &a, const texts &b) const {
      return (*this)(split(a), b);
    }
    bool operator()(const texts &a, const std::string &b) const {
      return (*this)(a, split(b));
    }
    bool operator()(const std::string &a, const std::string &b) const {
      return a == b;
    }
  };
  using map_type = std::unordered_map<std::string, verdict, hash, equal>;
  map_type known_;
  // The pair asked for last, kept: neighbouring entries often share their
  // lines, and comparing them costs less than hashing. Null at first.
  const map_type::value_type *last_ = nullptr;
};
