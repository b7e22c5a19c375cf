// The one-shot commands: each does one job for the command-line option
// that chose it, prints its result and returns the process's result.
// Main thread, with the options loaded.
#pragma once

#include "app/config/or_options_st.h"

int do_list_fingerprint(const or_options_t *options);  // 0, or -1
int do_hash_password(const or_options_t *options);     // 0
int do_verify_config(const or_options_t *options);     // 0
int do_dump_config(const or_options_t *options);       // 0, or -1
int do_keygen(const or_options_t *options);            // 1 on failure, else 0
int do_keygen_family(const or_options_t *options);     // 0, or -1
int do_key_expiration(const or_options_t *options);    // the loader's report
