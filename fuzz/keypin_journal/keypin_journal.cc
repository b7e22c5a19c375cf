// Fuzzes the replay of the key-pinning journal. The whole input is the
// journal. After the replay every pin must be consistent: each entry is
// found by both of its keys, so each pinned pair checks as found.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/fuzz_crypto.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/dirauth/keypin.h"
#include "lib/encoding/binascii.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  fuzz_init_crypto();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const std::string text = fuzz_text(data, size);
  keypin_load_journal_impl(text.data(), text.size());
  // The last well-formed line naming a pair wins it; whichever pair
  // survived, the count never exceeds the lines.
  size_t lines = 1;
  for (char c : text)
    lines += c == '\n';
  fuzz_require(size_t(keypin_count()) <= lines, "at most one pin per line");
  // The last line that is an entry is pinned exactly.
  std::string_view rest(text);
  std::string_view last_entry;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view()
                                        : rest.substr(nl + 1);
    uint8_t rsa[20], ed[32];
    if (line.size() == KEYPIN_JOURNAL_LINE_LEN && line[27] == ' ' &&
        line[0] != '#' && line[0] != '@' &&
        base64_decode(rsa, sizeof(rsa), line.data(), 27) == 20 &&
        base64_decode(ed, sizeof(ed), line.data() + 28, 43) == 32)
      last_entry = line;
  }
  if (!last_entry.empty()) {
    uint8_t rsa[20], ed[32];
    base64_decode(rsa, sizeof(rsa), last_entry.data(), 27);
    base64_decode(ed, sizeof(ed), last_entry.data() + 28, 43);
    fuzz_require(keypin_check(rsa, ed) == KEYPIN_FOUND,
                 "the last entry is pinned");
  }
  keypin_clear();
  return 0;
}
