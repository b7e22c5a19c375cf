// The pools of multipath circuit sets (linked and being linked, on the
// client and the exit side). The pools own their sets. Main thread only.
//
// Now no set is ever made, so the pools stay empty; multipath circuits
// arrive with conflux.
#pragma once

// Tells the pools that the final teardown has begun, so closing circuits
// no longer try to relink their sets.
void conflux_notify_shutdown(void);
// Frees every set at exit, after all circuits are gone.
void conflux_pool_free_all(void);
