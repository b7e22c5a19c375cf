// Fuzz target: address-policy entries and option values. The first byte
// picks the assumed action; the rest is one option value, parsed into a
// policy, printed in both forms and freed. Every interned entry must be
// released again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/or/policy/policies.h"
#include "ext/siphash/siphash.h"
#include "feature/dirparse/policy_parse.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool keyed = [] {
    const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    siphash_set_global_key(&key);
    init_logging(1);
    return true;
  }();
  (void)keyed;
  if (size < 1)
    return 0;
  const int assume = data[0] % 3 == 0 ? ASSUME_NONE : data[0] % 3;
  const std::string value(reinterpret_cast<const char *>(data + 1), size - 1);

  int malformed = 0;
  addr_policy_t *one = router_parse_addr_policy_item_from_string(
      value.c_str(), assume, &malformed);
  addr_policy_free(one);

  config_line_t line{};
  line.key = const_cast<char *>("ExitPolicy");
  line.value = const_cast<char *>(value.c_str());
  smartlist_t *policy = nullptr;
  if (parse_addr_policy(&line, &policy, assume) == 0) {
    char *dump = policy_dump_to_string(policy, 1, 1);
    vek_free(dump);
    for (int i = 0; policy && i < smartlist_len(policy); ++i) {
      char buf[128];
      policy_write_item(buf, sizeof(buf),
                        static_cast<addr_policy_t *>(smartlist_get(policy, i)),
                        0);
    }
    addr_policy_list_free(policy);
  }
  if (addr_policy_interned_count() != 0)
    abort();
  return 0;
}
