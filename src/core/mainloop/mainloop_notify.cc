// Process-wide notifications that go through the main loop: completed
// circuits, arriving directory information, address changes.
#include "core/mainloop/mainloop.h"

namespace {

bool circuit_completed_flag = false;
unsigned newnym_epoch = 0;

}  // namespace

bool have_completed_a_circuit(void) { return circuit_completed_flag; }
void note_that_we_completed_a_circuit(void) { circuit_completed_flag = true; }
void note_that_we_maybe_cant_complete_circuits(void) {
  circuit_completed_flag = false;
}

unsigned get_signewnym_epoch(void) { return newnym_epoch; }
void advance_signewnym_epoch(void) { ++newnym_epoch; }

void directory_info_has_arrived(time_t now, int from_cache,
                                int suppress_logs) {
  (void)now;
  (void)from_cache;
  (void)suppress_logs;
}

void ip_address_changed(int on_client_conn) { (void)on_client_conn; }
