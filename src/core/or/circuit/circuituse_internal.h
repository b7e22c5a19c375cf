// The process-wide state shared by the circuit-use files: the build
// failures of the current period and the schedule of the idle-expiry
// pass. Tests read and set it. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "feature/nodelist/nodelist.h"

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

// Clean circuits ready for new streams, by kind: unmarked general and
// vanguard circuits that are not dirty, unusable or one-hop tunnels.
struct clean_circuits_t {
  int total = 0;
  int internal = 0;
  int uptime_internal = 0;
};
clean_circuits_t circuit_count_clean(void);

// A circuit to launch: its purpose (0: none) and launch flags.
struct predicted_launch_t {
  uint8_t purpose = 0;
  int flags = 0;
};
// The one circuit to launch at NOW for predicted use, given the clean
// circuits N and the consensus paths PATHS: an exit circuit for
// unhandled predicted ports, an internal one for our onion services or
// predicted internal use, or one for the build-time model to learn from.
// None once MAX_UNUSED_OPEN_CIRCUITS are clean.
predicted_launch_t circuit_choose_predicted_launch(
    time_t now, const clean_circuits_t &n, consensus_path_type_t paths);
