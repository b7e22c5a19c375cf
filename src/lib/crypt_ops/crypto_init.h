// Bringing the cryptography subsystem up and down: OpenSSL, the random
// generators, the process-wide SipHash key, the Diffie-Hellman groups and
// the Ed25519/X25519/POLYVAL implementation choices. Also the library name
// and version queries of the start-up banner.
//
// Set-up and clean-up run on the main thread; crypto_thread_cleanup runs
// on each exiting thread and touches only that thread's state.
#pragma once

struct crypto_options_t;

// One-time early set-up; later calls return 0 at once (also after a
// failure, which is not retried). 0, or -1 when seeding fails.
int crypto_early_init(void);
// One-time full set-up with the engine choice. 0 or -1.
int crypto_global_init(int useAccel, const char *accelName,
                       const char *accelDir);
// The set_options hook: the first call runs the late library set-up with
// OPTS' engine choice; later calls do nothing (the options cannot change
// while running). 0 or -1.
int crypto_set_options(const crypto_options_t *opts);
// Installs a fresh random SipHash key unless one is installed. Always 0.
int crypto_init_siphash_key(void);

void crypto_thread_cleanup(void);  // the calling thread's fast generator
void crypto_prefork(void);         // same, before a fork
void crypto_postfork(void);        // nothing
// Frees everything and resets the one-time flags, so a later set-up runs
// the whole sequence again.
void crypto_global_cleanup(void);

const char *crypto_get_library_name(void);            // "OpenSSL"
const char *crypto_get_library_version_string(void);  // run-time, short
const char *crypto_get_header_version_string(void);   // compile-time, short
int vek_is_using_nss(void);                           // 0: OpenSSL only
