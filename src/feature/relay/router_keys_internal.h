// What the start-up of the relay's keys (router.cc) and the onion-key
// store (router_onion_keys.cc) share. Main thread only.
#pragma once

#include <ctime>

struct or_options_t;

// Logs the welcome notice of a new relay, once per process, when CREATED.
void note_new_relay_key(int created);
// Loads or creates the current onion keys and loads the previous ones,
// and on a normal run restores when the current ones were made (from the
// state file) at NOW. 0 or -1 (logged).
int router_load_onion_keys(const or_options_t *options, time_t now);
// Forgets every onion key (exit).
void router_free_onion_keys(void);
