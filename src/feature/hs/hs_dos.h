// Denial-of-service defences of introduction points: the INTRODUCE2 rate
// limits. Main thread only.
//
// Introduction points are not built yet, so no limit is kept.
#pragma once

// Installs the default INTRODUCE2 rate limits (start-up). Now: nothing.
void hs_dos_init(void);
