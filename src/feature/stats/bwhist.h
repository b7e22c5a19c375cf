// Bandwidth history: bytes read and written per interval, kept across
// restarts in the state file's "BWHistory..." lines. Main thread only.
//
// Not built yet: only the state hooks exist; nothing is counted, and the
// lines read from the state are kept as they are.
#pragma once

#include <cstddef>
#include <ctime>

struct or_state_t;

// Starts empty histories at start-up (frees any existing ones). Now:
// nothing to start.
void bwhist_init(void);
// Frees the histories at exit. Now: nothing to free.
void bwhist_free_all(void);

// Writes the history into STATE's BWHistory variables.
void bwhist_update_state(or_state_t *state);
// Reads the history from STATE. 0, or -1 with a new error text in *ERR.
int bwhist_load_state(or_state_t *state, char **err);

// Adds N bytes read / written at WHEN (over IPv6 when IS_IPV6) to the
// history, and directory bytes to the directory history. Now: not
// counted.
void bwhist_note_bytes_read(size_t n, time_t when, bool is_ipv6);
void bwhist_note_bytes_written(size_t n, time_t when, bool is_ipv6);
void bwhist_note_dir_bytes_read(size_t n, time_t when);
void bwhist_note_dir_bytes_written(size_t n, time_t when);

// The bandwidth this relay can sustain, as its history shows, in bytes per
// second. Now: nothing is counted, so 0.
int bwhist_bandwidth_assess(void);
// The history lines of the extra-info document (a new string), or null.
// Now: null.
char *bwhist_get_bandwidth_lines(void);
