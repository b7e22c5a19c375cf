// Fuzzes the "Guard" lines of the state file, which a user may have edited
// by hand or a later build may have written. Each line of the input is the
// value of one Guard line. The lines are installed as the guard contexts,
// written back, installed again and written again: the two writings must
// be the same lines, so that a restart keeps every guard and every item
// as it was. No input may reach a bug report.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/config/statefile.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/client/entrynodes.h"
#include "feature/client/entrynodes_internal.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/subsysmgr/subsysmgr.h"
#include "support/process_options.h"

namespace {

void set_up_once() {
  static const bool ready = [] {
    install_process_options();
    subsystems_set_table(nullptr, 0);
    return true;
  }();
  (void)ready;
}

config_line_t *guard_lines_of(std::string_view text) {
  config_line_t *lines = nullptr;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string line(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{}
                                        : text.substr(nl + 1);
    if (line.find('\0') == std::string::npos)
      config_line_append(&lines, "Guard", line.c_str());
  }
  return lines;
}

// Installs STATE's guard lines and writes them back into STATE.
void install_and_write(or_state_t *state) {
  char *msg = nullptr;
  const int r = entry_guards_parse_state(state, 1, &msg);
  fuzz_require(r == 0 || (r == -1 && msg), "a failed parse says why");
  vek_free(msg);
  entry_guards_update_state(state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  set_up_once();
  const config_mgr_t *mgr = get_state_mgr();
  auto *state = static_cast<or_state_t *>(config_new(mgr));
  config_init(mgr, state);
  state->Guard = guard_lines_of(fuzz_text(data, size));

  char *msg = nullptr;
  const int checked = entry_guards_parse_state(state, 0, &msg);
  fuzz_require(checked == 0 || (checked == -1 && msg), "validation says why");
  vek_free(msg);

  install_and_write(state);
  config_line_t *first = config_lines_dup(state->Guard);
  install_and_write(state);
  fuzz_require(config_lines_eq(first, state->Guard),
               "guard lines written twice differ");
  config_free_lines(first);

  guard_contexts_free_all();
  config_free(mgr, state);
  return 0;
}
