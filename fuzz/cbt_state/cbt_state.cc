// Fuzzes the build-time history of the state file, which a user may have
// edited by hand or a crash may have cut short. The input is state-file
// text; when its lines assign, the model loads them, writes them back and
// loads what it wrote. A load must keep at most one ring of samples, in
// bounded memory whatever the counts claim, and the written history must
// load back to the same number of samples.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/config/config.h"
#include "app/config/statefile.h"
#include "core/or/circuit/circuitstats.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/subsysmgr/subsysmgr.h"
#include "support/process_options.h"

namespace {

void set_up_once() {
  static const bool ready = [] {
    init_logging(1);
    install_process_options();
    subsystems_set_table(nullptr, 0);
    return true;
  }();
  (void)ready;
}

void check(bool ok) {
  if (!ok)
    abort();
}

// The state TEXT assigns, or null when its lines do not.
or_state_t *state_from(const std::string &text) {
  config_line_t *lines = nullptr;
  if (config_get_lines(text.c_str(), &lines, 0) < 0)
    return nullptr;
  const config_mgr_t *mgr = get_state_mgr();
  auto *state = static_cast<or_state_t *>(config_new(mgr));
  config_init(mgr, state);
  char *msg = nullptr;
  const int r = config_assign(mgr, state, lines, 0, &msg);
  config_free_lines(lines);
  vek_free(msg);
  if (r < 0)
    config_free(mgr, state);
  return state;
}

void check_ring(const circuit_build_times_t *cbt) {
  check(cbt->total_build_times >= 0 &&
        cbt->total_build_times <= CBT_NCIRCUITS_TO_OBSERVE);
  int stored = 0;
  for (uint32_t ms : cbt->build_times)
    stored += ms != 0;
  check(stored == cbt->total_build_times);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  set_up_once();
  or_state_t *state =
      state_from(std::string(reinterpret_cast<const char *>(data), size));
  if (!state)
    return 0;
  auto cbt = std::make_unique<circuit_build_times_t>();
  const int r = circuit_build_times_parse_state(cbt.get(), state);
  check(r == 0 || r == -1);
  check_ring(cbt.get());

  circuit_build_times_update_state(cbt.get(), state);
  auto again = std::make_unique<circuit_build_times_t>();
  check(circuit_build_times_parse_state(again.get(), state) == 0);
  check_ring(again.get());
  check(again->total_build_times == cbt->total_build_times);
  config_free(get_state_mgr(), state);
  return 0;
}
