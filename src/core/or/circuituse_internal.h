// The process-wide state shared by the circuit-use files: the build
// failures of the current period and the schedule of the idle-expiry
// pass. Tests read and set it. Main thread only.
#pragma once

#include <ctime>

struct circuit_use_state_t {
  // General, descriptor, rendezvous-establishing and upload circuits that
  // failed to build in the current period.
  int circuit_failure_count = 0;
  // The previous period had more than 5 failures.
  bool failures_exceeded_last_period = false;
  // When the next idle-expiry pass and failure period may start.
  time_t next_expiry_check = 0;
  // The relay's bandwidth self-test has started.
  bool bandwidth_test_done = false;
  // The second of the last client-side expiry pass.
  time_t last_expiry_pass = 0;
};

circuit_use_state_t &circuit_use_state(void);

// Builds beyond this count in a period, twice in a row, stop launches.
inline constexpr int MAX_CIRCUIT_FAILURES = 5;
// Open testing circuits the bandwidth self-test runs over.
inline constexpr int NUM_PARALLEL_TESTING_CIRCS = 4;
// Clean circuits beyond which none is launched for predicted use.
inline constexpr int MAX_UNUSED_OPEN_CIRCUITS = 14;

// Closes client circuits that are dirty or idle for too long at NOW.
void circuit_expire_old_circuits_clientside(time_t now);
