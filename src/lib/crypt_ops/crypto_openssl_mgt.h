// OpenSSL management: the one place that initialises and cleans up the
// library, compares the run-time library with the headers we were built
// against, optionally loads engines (hardware acceleration), reports the
// library's version, and drains the library's error queue into log lines.
//
// Set-up and clean-up run on the main thread during start-up and shutdown;
// the cached version strings are owned by this module and are not locked.
// crypto_openssl_log_errors reads the calling thread's error queue and may
// run on any thread.
#pragma once

// Logs, at SEVERITY in the CRYPTO domain, and clears every pending library
// error: "crypto error while DOING: reason (in library:function)". DOING is
// a gerund phrase such as "generating RSA key"; null is a bug report.
void crypto_openssl_log_errors(int severity, const char *doing);

// Short run-time and compile-time version texts ("3.0.19"); owned here,
// computed on first use, freed by crypto_openssl_global_cleanup.
const char *crypto_openssl_get_version_str(void);
const char *crypto_openssl_get_header_version_str(void);

// Library initialisation with error strings and every cipher and digest,
// then the header/run-time version comparison and the default random method.
void crypto_openssl_early_init(void);
// Engines when USEACCEL > 0: ACCELNAME (may be null; a leading "!" means
// the engine is required) is loaded, from ACCELDIR when given (may be
// null). 0, or -1 when a required engine is missing or reseeding fails.
int crypto_openssl_late_init(int useAccel, const char *accelName,
                             const char *accelDir);
// Nothing to release per thread with OpenSSL 3.
void crypto_openssl_thread_cleanup(void);
// Unloads the configuration modules and forgets the version strings.
void crypto_openssl_global_cleanup(void);

// Building blocks, visible for tests.
// A new string: what lies between "OpenSSL " and the next space of RAW, or
// all of RAW when it has no such prefix and space.
char *crypto_openssl_short_version(const char *raw);
// Logs how the compile-time version (number and full text) compares with
// the run-time one (number and short text).
void crypto_openssl_log_version_match(unsigned long header_num,
                                      const char *header_text,
                                      const char *header_short,
                                      unsigned long run_num,
                                      const char *run_short);
