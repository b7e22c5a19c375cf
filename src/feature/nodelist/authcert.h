// The authority certificate store ("cached-certs"). Main thread only.
//
// Not built yet: no certificate is kept.
#pragma once

// Loads the cached authority certificates. 0, or -1 when some could not
// be loaded. Now: 0.
int trusted_dirs_reload_certs(void);
