// DirAuthority and FallbackDir lines and the dirport flags of authority
// lines, checked only (nothing is added to the directory server lists).
// A dirport flag always starts with its keyword (the line parser only hands
// over such flags), so the input is the text after it.

#include <string>

#include "app/config/config_dirauth_lines.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const std::string text = input.text();
  switch (input.selector % 3) {
    case 0: (void)parse_dir_authority_line(text.c_str(), NO_DIRINFO, 1); break;
    case 1: (void)parse_dir_fallback_line(text.c_str(), 1); break;
    default: {
      static const char *const keywords[] = {"upload=", "download=", "vote="};
      const std::string flag = keywords[(input.selector / 3) % 3] + text;
      (void)parse_dirauth_dirport(nullptr, flag.c_str());
      break;
    }
  }
  return 0;
}
