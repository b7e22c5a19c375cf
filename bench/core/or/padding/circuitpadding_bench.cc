// Circuit padding per cell sent on a relay circuit: the event delivery
// with no machine, and with the relay intro machine padding (each cell
// draws a new delay and moves the padding timer). Beside them, in the
// same run, the raw primitive: one timer_schedule by a delay of the same
// range.
#include <benchmark/benchmark.h>

#include <sys/time.h>

#include "core/or/relay_bench_env.h"

#include "core/mainloop/netstatus.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/relay/relay_msg_st.h"
#include "lib/evloop/timers.h"

namespace {

void set_up_once() {
  static const bool ready = [] {
    relay_bench_env_init(SCHEDULER_VANILLA);
    timers_initialize();
    set_network_participation(true);
    circpad_machines_init();
    circpad_new_consensus_params(nullptr);
    return true;
  }();
  (void)ready;
}

or_circuit_t *open_relay_circuit() {
  or_circuit_t *circ = or_circuit_new(0, nullptr);
  circ->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
  circuit_set_state(&circ->base_, CIRCUIT_STATE_OPEN);
  return circ;
}

void BM_SentEventNoMachine(benchmark::State &state) {
  set_up_once();
  or_circuit_t *circ = open_relay_circuit();
  for (auto _ : state)
    circpad_deliver_sent_relay_cell_events(&circ->base_, RELAY_COMMAND_DATA);
  circuit_free_all();
}
BENCHMARK(BM_SentEventNoMachine);

void BM_SentEventIntroMachinePadding(benchmark::State &state) {
  set_up_once();
  or_circuit_t *circ = open_relay_circuit();
  circpad_setup_machine_on_circ(&circ->base_,
                                circpad_machine_list_get(false, 0));
  // The first cell moves the machine to its padding state.
  circpad_deliver_sent_relay_cell_events(&circ->base_, RELAY_COMMAND_DATA);
  for (auto _ : state)
    circpad_deliver_sent_relay_cell_events(&circ->base_, RELAY_COMMAND_DATA);
  if (!circ->base_.padding_info[0]->is_padding_timer_scheduled)
    state.SkipWithError("the machine stopped padding");
  circuit_free_all();
}
BENCHMARK(BM_SentEventIntroMachinePadding);

void noop_cb(vek_timer_t *, void *, const monotime_t *) {}

void BM_RawTimerSchedule(benchmark::State &state) {
  set_up_once();
  vek_timer_t *timer = timer_new(noop_cb, nullptr);
  uint32_t usec = 1000;
  for (auto _ : state) {
    timeval tv{0, suseconds_t(usec)};
    timer_schedule(timer, &tv);
    usec = usec * 7 % 9000 + 1000;
  }
  timer_free(timer);
}
BENCHMARK(BM_RawTimerSchedule);

}  // namespace
