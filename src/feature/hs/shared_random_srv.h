// Shared-random values as consensuses and votes state them (a reveal
// count and a 32-byte value), as clients and onion services read them
// from the consensus, the value everybody falls back on when a consensus
// carries none, and the timing of a shared-random protocol run. Parsing
// and encoding are pure; the rest reads the options and consensus on the
// main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct networkstatus_t;
struct smartlist_t;

inline constexpr int SR_SRV_VALUE_LEN = 32;
// Base64 length of a value, padding included.
inline constexpr int SR_SRV_VALUE_BASE64_LEN = 44;

struct sr_srv_t {
  uint64_t num_reveals;
  uint8_t value[SR_SRV_VALUE_LEN];
};

// A new value (sr_srv_free_) from ARGS: a reveal count (unsigned 64-bit
// decimal) and the base64 value, or NULL when either does not parse.
sr_srv_t *sr_parse_srv(const smartlist_t *args);
// Writes the padded base64 of SRV's value and a terminating zero to DST;
// DST_LEN below 45 is fatal.
void sr_srv_encode(char *dst, size_t dst_len, const sr_srv_t *srv);

// Releases SRV; NULL is ignored.
void sr_srv_free_(sr_srv_t *srv);
inline void sr_srv_free(sr_srv_t *&srv) {
  sr_srv_free_(srv);
  srv = nullptr;
}

// The current (previous) value of NS, or null. A null NS means the
// reasonably live consensus; without one, a bug report and null.
const sr_srv_t *sr_get_current(const networkstatus_t *ns);
const sr_srv_t *sr_get_previous(const networkstatus_t *ns);
// New base64 text of the current (previous) value of the latest
// consensus, live or not; "" when there is none.
char *sr_get_current_for_control(void);
char *sr_get_previous_for_control(void);

// The value used for PERIOD_NUM (PERIOD_LENGTH minutes) when the consensus
// has none, the same on every client. Written to the 32-byte OUT; the two
// periods asked for last are remembered.
void sr_get_disaster_srv(uint64_t period_length, uint64_t period_num,
                         uint8_t *out);

// Seconds between votes: from the reasonably live consensus, else the
// authority's configured interval, else the latest consensus, else 20
// with TestingVekNetwork and 3600 without.
int get_voting_interval(void);
// A protocol run is 24 voting intervals: a commit phase and a reveal phase
// of 12 each.
time_t sr_state_get_protocol_run_duration(void);
time_t sr_state_get_phase_duration(void);
// When the run now going on (the one before it) started.
time_t sr_state_get_start_time_of_current_protocol_run(void);
time_t sr_state_get_start_time_of_previous_protocol_run(void);
