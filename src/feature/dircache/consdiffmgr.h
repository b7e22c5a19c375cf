// The consensus cache on disk and its consensus diffs. Main thread only.
//
// Not built yet: nothing is cached or compressed.
#pragma once

#include <cstddef>

struct networkstatus_t;
struct sandbox_cfg_t;

// Lets the cache compress documents in worker threads (start of the main
// loop). Now: nothing to compress.
void consdiffmgr_enable_background_compression(void);
// Sets the cache up on a relay, once. 0 or -1. Now: nothing to set up, 0.
int consdiffmgr_configure(void);
// Checks the cache's files and drops what is broken. 0 or -1. Now: no
// files, 0.
int consdiffmgr_validate(void);
// Frees the cache's state (exit). Now: nothing.
void consdiffmgr_free_all(void);
// Adds the cache's own files to a sandbox permission set. Now: the cache
// has no files, so nothing is added.
void consdiffmgr_register_with_sandbox(sandbox_cfg_t **cfg);
// Deletes outdated documents and diffs from the cache. 0. Now: the cache
// is empty, 0.
int consdiffmgr_cleanup(void);

// Stores the consensus text CONSENSUS (LEN bytes) parsed as AS_PARSED and
// schedules its diffs. 0 or -1. Now: nothing is stored; 0.
int consdiffmgr_add_consensus(const char *consensus, size_t len,
                              const networkstatus_t *as_parsed);
