// Fuzzes protocol lists as descriptors and consensuses carry them. The
// input is one list per line; every line goes through the parser and the
// single-list tests, and all lines together through the authorities' vote.
// Checks that a parsed list re-encodes to a canonical text that parses to
// itself, and that what is reported missing is itself a valid list.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/or/versions/protocol_list.h"
#include "core/or/versions/protover.h"
#include "core/or/versions/protover_summary.h"
#include "ext/siphash/siphash.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

void set_up_once() {
  static const bool ready = [] {
    init_logging(1);
    const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    siphash_set_global_key(&key);
    return true;
  }();
  (void)ready;
}

void check(bool ok) {
  if (!ok)
    abort();
}

void fuzz_one_list(const std::string &line) {
  const std::optional<protocol_list_t> list = parse_protocol_entries(line);
  // The C entry points see the text up to its first NUL.
  const char *text = line.c_str();
  const bool valid_text = !protover_list_is_invalid(text);
  check(valid_text == parse_protocol_entries(text).has_value());
  if (list) {
    for (const protocol_entry_t &entry : *list)
      check(!entry.name.empty() &&
            entry.name.size() <= MAX_PROTOCOL_NAME_LENGTH);
    const std::string canonical = encode_protocol_entries(*list);
    const std::optional<protocol_list_t> again =
        parse_protocol_entries(canonical);
    check(again && encode_protocol_entries(*again) == canonical);
  }
  for (int type = 0; type < PRT_COUNT; ++type) {
    const auto t = static_cast<protocol_type_t>(type);
    for (uint32_t v : {0u, 2u, 3u, 63u, 64u}) {
      const int exact = protocol_list_supports_protocol(text, t, v);
      check(!exact || protocol_list_supports_protocol_or_later(text, t, v));
    }
  }
  if (valid_text) {
    // A malformed list is a reported bug here; valid ones only.
    char *missing = nullptr;
    if (!protover_all_supported(text, &missing)) {
      check(missing && !protover_list_is_invalid(missing));
      check(protover_all_supported(missing, nullptr) == 0);
    }
    vek_free(missing);
  }
  protover_summary_flags_t flags;
  summarize_protover_flags(&flags, text, "Vek 0.4.9.18");
  (void)protover_compute_for_old_vek(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  set_up_once();
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= input.size() && lines.size() < 255) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos)
      end = input.size();
    lines.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  smartlist_t *texts = smartlist_new();
  for (const std::string &line : lines) {
    fuzz_one_list(line);
    smartlist_add(texts, const_cast<char *>(line.c_str()));
  }
  for (int threshold : {0, 1, smartlist_len(texts) / 2 + 1}) {
    char *vote = protover_compute_vote(texts, threshold);
    check(!protover_list_is_invalid(vote));
    vek_free(vote);
  }
  smartlist_free(texts);
  return 0;
}
