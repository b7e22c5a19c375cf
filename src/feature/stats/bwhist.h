// Bandwidth history: for six traffic kinds (read, write, their IPv6
// parts, and answered directory requests read and written), the bytes of
// each of the last five whole days and the highest 10-second rate in
// each, kept across restarts in the state file's "BWHistory..." lines.
// It gives the observed bandwidth of the router descriptor and the
// history lines of the extra-info document. Main thread only.
#pragma once

#include <cstddef>
#include <ctime>

struct or_state_t;

// Starts empty histories at start-up (frees any existing ones); the first
// day ends a day from now.
void bwhist_init(void);
// Frees the histories at exit.
void bwhist_free_all(void);

// Writes the history into STATE's BWHistory variables: on a relay each
// completed day's total and the current day's, and their highest rates
// (both rounded down to whole KB); on a client empty lists.
void bwhist_update_state(or_state_t *state);
// Reads the history from STATE, replaying the stored days. 0, or -1 with a
// new error text in *ERR when a stored number or interval is unusable;
// the history then starts empty.
int bwhist_load_state(or_state_t *state, char **err);

// Adds N bytes read / written at WHEN (over IPv6 when IS_IPV6) to the
// history, and directory bytes to the directory history. Bytes for a
// second before the latest one noted are ignored.
void bwhist_note_bytes_read(size_t n, time_t when, bool is_ipv6);
void bwhist_note_bytes_written(size_t n, time_t when, bool is_ipv6);
void bwhist_note_dir_bytes_read(size_t n, time_t when);
void bwhist_note_dir_bytes_written(size_t n, time_t when);

// The bandwidth this relay can sustain, as its history shows, in bytes per
// second: the highest 10-second rate both directions reached in the kept
// days (and today, once TestingMinTimeToReportBandwidth has passed).
int bwhist_bandwidth_assess(void);
// The history lines of the extra-info document (a new string), or null
// before the first whole day. Totals are capped at RelayBandwidthRate for
// a day when it is set.
char *bwhist_get_bandwidth_lines(void);
