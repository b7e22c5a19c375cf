// The state file, read from bytes. A state that loads must be written to
// text that loads to a state written the same way (nothing lost, nothing
// split into new lines). Its accounting counts and bandwidth history are
// read as a starting relay reads them; a history that fails to load says
// why.

#include <cstring>

#include "app/config/config.h"
#include "app/config/statefile.h"
#include "app/config/statefile_internal.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hibernate/hibernate_internal.h"
#include "feature/stats/bwhist.h"
#include "feature/stats/bwhist_internal.h"
#include "lib/confmgt/confmgt.h"
#include "lib/malloc/malloc.h"
#include "support/process_options.h"

namespace {

// The header of a written state names the local time of writing; one fixed
// time makes two writings comparable.
constexpr time_t kWrittenAt = 1797330118;

void load_owned_parts(or_state_t *state) {
  accounting_read_state(state);
  hibernate_reset_for_testing();
  bwhist_init_at(kWrittenAt);
  char *err = nullptr;
  const int r = bwhist_load_state_at(state, kWrittenAt, &err);
  fuzz_require(r == 0 || (r == -1 && err), "a failed history load gives no reason");
  vek_free(err);
  bwhist_free_all();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  install_process_options();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const std::string text = fuzz_text(data, size);
  bool split_failed = false;
  or_state_t *state = or_state_parse(text.c_str(), &split_failed);
  if (!state)
    return 0;
  load_owned_parts(state);
  char *written = or_state_text(state, kWrittenAt);
  or_state_t *again = or_state_parse(written, &split_failed);
  fuzz_require(again != nullptr, "a written state does not load");
  char *rewritten = or_state_text(again, kWrittenAt);
  fuzz_require(!std::strcmp(written, rewritten), "a written state reads back differently");
  vek_free(rewritten);
  vek_free(written);
  config_free(get_state_mgr(), again);
  config_free(get_state_mgr(), state);
  return 0;
}
