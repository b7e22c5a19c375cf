// Passphrase-protected Ed25519 secret keys: the password box in a tagged
// file of type "Boxed Ed25519 key" with the tag "master", and the
// passphrase that opens or seals it. The passphrase comes from the
// terminal, from the descriptor of "--passphrase-fd", or is empty under
// "--no-passphrase" (the installed options say which). Every buffer that
// held a passphrase, a box or a secret is wiped before it is released.
// Main thread only; prompting blocks (the key-generation command alone
// asks).
#pragma once

#include "lib/crypt_ops/crypto_ed25519.h"

// Reads the secret key sealed in FNAME: 1 loaded, 0 the file could not be
// read (errno from the read), -1 failure with errno EINVAL for a bad file
// or passphrase. A wrong passphrase from the terminal is asked again; an
// empty one, one from a descriptor, or passphrases off fail at once, since
// asking again could not give another answer.
int read_encrypted_secret_key(ed25519_secret_key_t *out, const char *fname);

// Seals KEY under a new passphrase into FNAME: 1 written, 0 the user chose
// no passphrase (nothing written), -1 failure (logged).
int write_encrypted_secret_key(const ed25519_secret_key_t *key,
                               const char *fname);
