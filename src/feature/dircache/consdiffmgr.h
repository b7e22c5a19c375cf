// The consensus cache on disk and its consensus diffs. Main thread only.
//
// Not built yet: nothing is cached or compressed.
#pragma once

// Lets the cache compress documents in worker threads (start of the main
// loop). Now: nothing to compress.
void consdiffmgr_enable_background_compression(void);
// Frees the cache's state (exit). Now: nothing.
void consdiffmgr_free_all(void);
