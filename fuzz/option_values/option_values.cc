// Option values: numbers with units under each unit table, and the parser
// of every option type. A value that parses must encode to lines that
// parse to an equal value.

#include <array>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "lib/confmgt/type_defs.h"
#include "lib/confmgt/typedvar.h"
#include "lib/confmgt/unitparse.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"

namespace {

// Room for a value of any type (a pointer, an integer, a double, a time).
struct value_slot_t {
  alignas(16) unsigned char bytes[32] = {};
};

constexpr int kTypeCount = 19;

void fuzz_units(const std::string &text, unsigned which) {
  static const unit_table_t *const tables[] = {memory_units, time_units, time_msec_units};
  int ok = 0;
  char *msg = nullptr;
  (void)config_parse_units(text.c_str(), tables[which % 3], &ok, &msg);
  fuzz_require(ok || msg != nullptr, "a refused value without a message");
  vek_free(msg);
}

void fuzz_type(const std::string &text, int type) {
  const var_type_def_t *def = lookup_type_def(type);
  fuzz_require(def != nullptr, "a built-in type without definition");
  config_line_t line{};
  line.key = const_cast<char *>("Key");
  line.value = const_cast<char *>(text.c_str());
  value_slot_t value;
  char *msg = nullptr;
  if (typed_var_kvassign(value.bytes, &line, &msg, def) < 0) {
    vek_free(msg);
    typed_var_free(value.bytes, def);
    return;
  }
  config_line_t *encoded = typed_var_kvencode("Key", value.bytes, def);
  value_slot_t again;
  for (const config_line_t *l = encoded; l; l = l->next) {
    fuzz_require(typed_var_kvassign(again.bytes, l, &msg, def) == 0,
                 "an encoded value does not parse");
  }
  if (encoded)
    fuzz_require(typed_var_eq(value.bytes, again.bytes, def),
                 "an encoded value parses to another value");
  config_free_lines(encoded);
  typed_var_free(again.bytes, def);
  typed_var_free(value.bytes, def);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const std::string text = input.text();
  const unsigned choice = input.selector % (kTypeCount + 3);
  if (choice < kTypeCount)
    fuzz_type(text, int(choice));
  else
    fuzz_units(text, choice - kTypeCount);
  return 0;
}
