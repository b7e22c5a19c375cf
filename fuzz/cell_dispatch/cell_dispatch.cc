// Fuzzes the cell dispatcher with the circuit cells a peer sends on one
// open link. The first input byte sets the link: bit 0 wide circuit ids,
// bits 1-2 our half of the id space (0 lower, 1 higher, 2 neither), bit 3
// we opened it, bit 4 we are a bridge, bit 5 we are no relay at all. The
// rest is a run of fixed cells: a 4-byte circuit id, a command byte and up
// to 509 payload bytes each (the last cut short is padded with zeros).
// Every circuit is closed and freed afterwards, and nothing may be left on
// the link.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/cpuworker.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/sched/circuitmux_ewma.h"
#include "core/or/channel/command.h"
#include "core/or/fake_channel_slots.h"
#include "core/or/sched/scheduler.h"
#include "core/or/undrained_link.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_undrained_link.h"
#include "driver/fuzz_util.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/relay/onion_queue.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/event_base.h"

namespace {

constexpr size_t kCellInputLen = 4 + 1 + CELL_PAYLOAD_SIZE;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Accepted CREATEs go to the worker pool and answers to the scheduler.
  fuzz_init_undrained_link();
  // As at start-up: relay cells that reach the onion-service handlers
  // find the circuit map.
  hs_circuitmap_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  or_options_t *options = get_options_mutable();
  options->ORPort_set = !(input.selector & 32);
  options->BridgeRelay = (input.selector & 16) != 0;
  channel_t *chan = undrained_link_new(input.selector);
  cpuworker_init();

  for (size_t at = 0; at < input.rest.size(); at += kCellInputLen) {
    const uint8_t *p = input.rest.data() + at;
    const size_t n = std::min(kCellInputLen, input.rest.size() - at);
    if (n < 5)
      break;
    cell_t cell{};
    cell.circ_id = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 |
                   uint32_t(p[2]) << 8 | p[3];
    if (!chan->wide_circ_ids)
      cell.circ_id &= 0xffff;
    cell.command = p[4];
    memcpy(cell.payload, p + 5, n - 5);
    command_process_cell(chan, &cell);
  }
  // Every handshake job ends, and its reply runs, while its circuit lives.
  clear_pending_onions();
  cpuworker_free_all();
  undrained_link_free(chan);
  fuzz_require(smartlist_len(circuit_get_global_list()) == 0,
               "a circuit outlived its link");
  circuit_free_all();
  return 0;
}
