// Processing of descriptors uploaded to an authority: the approved-routers
// file that says which relays it accepts, rejects or flags. Main thread
// only.
//
// Descriptor processing is not built yet: no file is read.
#pragma once

// Reloads the approved-routers file. 0 or -1. Now: 0.
int dirserv_load_fingerprint_file(void);
