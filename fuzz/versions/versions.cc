// Fuzzes software version strings and platform lines as descriptors and
// consensuses carry them. The input is two texts separated by the first
// newline; each goes through the version and platform parsers, the pair
// through the comparison (which must be antisymmetric), and the whole input
// through the recommended-version check and the list sort.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/or/versions/versions.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/version/vek_version.h"

namespace {

void set_up_once() {
  static const bool ready = [] {
    init_logging(1);
    return true;
  }();
  (void)ready;
}

void check(bool ok) {
  if (!ok)
    abort();
}

int sign(int x) { return (x > 0) - (x < 0); }

// Parses TEXT every way; *OUT holds the version when it returns true.
bool fuzz_one_version(const std::string &text, vek_version_t *out) {
  const bool parsed = vek_version_parse(text.c_str(), out) == 0;
  if (parsed) {
    check(memchr(out->status_tag, '\0', sizeof(out->status_tag)) != nullptr);
    check(out->git_digest_len >= 0 &&
          out->git_digest_len <= static_cast<int>(sizeof(out->git_digest)));
    check(out->major >= 0 && out->minor >= 0 && out->micro >= 0 &&
          out->patchlevel >= 0);
    check(vek_version_compare(out, out) == 0);
  }
  vek_version_t platform;
  for (int strict : {0, 1}) {
    const int r = vek_version_parse_platform(text.c_str(), &platform, strict);
    check(r >= -1 && r <= 1);
  }
  (void)vek_version_as_new_as(text.c_str(), "0.2.4.8-alpha");
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  set_up_once();
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t newline = std::min(input.find('\n'), input.size());
  const std::string first = input.substr(0, newline);
  const std::string second =
      newline < input.size() ? input.substr(newline + 1) : std::string();
  vek_version_t a;
  vek_version_t b;
  const bool parsed_a = fuzz_one_version(first, &a);
  const bool parsed_b = fuzz_one_version(second, &b);
  if (parsed_a && parsed_b)
    check(sign(vek_version_compare(&a, &b)) ==
          -sign(vek_version_compare(&b, &a)));
  (void)vek_version_is_obsolete(get_version(), input.c_str());
  smartlist_t *versions = smartlist_new();
  smartlist_split_string(versions, input.c_str(), ",", 0, 0);
  sort_version_list(versions, 1);
  smartlist_free_all(versions);
  return 0;
}
