// Pieces of the CPU workers shared by their files and exposed to tests:
// the measured cost of circuit handshakes. Main thread only.
#pragma once

#include <cstdint>

// Handshake types 0..3 are measured; higher ones are not.
inline constexpr uint16_t MAX_ONION_HANDSHAKE_TYPE = 3;

// Notes one measured handshake of TYPE: N_USEC spent on the worker and
// ROUNDTRIP_USEC from queueing to reply. Round trips that are negative or
// of two seconds or more are left out; the sums are halved every 500000
// samples so that old measurements fade.
void onionskin_note_timing(uint16_t type, uint32_t n_usec,
                           int64_t roundtrip_usec);
// Whether the next job of TYPE should be measured: every one of the first
// 4096 of a type, then one in 128.
bool onionskin_should_time(uint16_t type);
// Forgets every measurement.
void onionskin_timing_clear(void);
