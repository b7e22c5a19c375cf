// RSA private key files of the relay (identity and onion keys): loading
// an existing PEM file, or creating a fresh 1024-bit key when asked and
// allowed. Main thread only: creating takes the data directory's lock.
#pragma once

struct crypto_pk_t;

// Loads the RSA private key in FNAME. When the file is missing or empty
// and GENERATE is set, makes a new key and writes it there, provided this
// process holds (or can take) the data directory's lock; *CREATED_OUT (may
// be null) then becomes 1. Failures are logged at SEVERITY and give null;
// a failed call leaves no file behind. The caller owns the returned key.
crypto_pk_t *init_key_from_file(const char *fname, int generate, int severity,
                                int *created_out);
