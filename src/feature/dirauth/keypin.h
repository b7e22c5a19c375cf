// Key pinning on authorities: the journal that binds each relay's RSA
// identity to its Ed25519 identity. Main thread only.
//
// Key pinning is not built yet: the journal is neither read nor written.
#pragma once

// Loads the journal at FNAME. 0, or -1 with errno set. Now: 0.
int keypin_load_journal(const char *fname);
// Opens the journal at FNAME for appending. 0, or -1 with errno set.
// Now: 0.
int keypin_open_journal(const char *fname);
