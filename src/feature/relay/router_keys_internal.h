// What the start-up of the relay's keys (router.cc) and the onion-key
// store (router_onion_keys.cc) share. Main thread only.
#pragma once

#include <ctime>

struct or_options_t;

struct crypto_pk_t;

// Loads the relay's RSA key in FNAME, or with CREATE makes it when the
// file is missing or empty (then the welcome notice of a new relay is
// logged, once per process). A key of another size than 1024 bits is
// refused. The key, or null (logged).
crypto_pk_t *load_relay_rsa_key(const char *fname, bool create);
// Loads or creates the current onion keys and loads the previous ones,
// and on a normal run restores when the current ones were made (from the
// state file) at NOW. 0 or -1 (logged).
int router_load_onion_keys(const or_options_t *options, time_t now);
// Forgets every onion key (exit).
void router_free_onion_keys(void);
