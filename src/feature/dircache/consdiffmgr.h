// The consensus diff manager of a directory cache. It keeps every recent
// consensus of each flavour in "diff-cache" (a consensus cache, see
// conscache.h) in three compressions, and diffs from each older consensus
// to the newest in four; compression and diffing run on the worker pool.
// The directory server asks it for the best stored object for a client.
//
// Main thread only, except the worker steps of its jobs, which touch only
// the job: referenced, already mapped entries, labels and output buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/compress/compress.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/evloop/workqueue.h"

struct consensus_cache_entry_t;
struct networkstatus_t;
struct sandbox_cfg_t;
struct smartlist_t;

struct consdiff_cfg_t {
  int32_t cache_max_num;  // objects to keep; the store gets twice as many
};

enum consdiff_status_t {
  CDM_FIND_AVAILABLE = 0,
  CDM_FIND_NOT_FOUND = 1,
  CDM_FIND_IN_PROGRESS = 2,
};

// Takes CFG's object count (when given) and opens the store if needed; a
// store that cannot open ends the process. Returns 0.
int consdiffmgr_configure(const consdiff_cfg_t *cfg = nullptr);
// Checks every stored object against its "sha3-digest" label and marks
// the mismatches for removal. 1 when anything was marked, else 0.
int consdiffmgr_validate(void);
// From now on, new consensuses are compressed on the worker pool.
void consdiffmgr_enable_background_compression(void);
// Frees the tables, the store and the rescan event (exit, tests).
void consdiffmgr_free_all(void);
// At exit, before the worker pool stops: withdraws and frees every job
// still waiting for a worker, since compressed copies and diffs are made
// again after the next start; jobs already running finish and reply.
// The diffs withdrawn stay noted as in progress, so nothing but
// consdiffmgr_free_all may follow. The number withdrawn.
int consdiffmgr_cancel_queued_jobs(void);
// Lets the sandbox open the store's files.
void consdiffmgr_register_with_sandbox(sandbox_cfg_t **cfg);
// Marks objects too old or superseded and deletes the unused marked ones.
// The number marked.
int consdiffmgr_cleanup(void);
// Loads the store's index when first needed and launches the diffs still
// missing; nothing unless a consensus arrived since the last run.
void consdiffmgr_rescan(void);

// Stores the consensus CONSENSUS (LEN bytes) parsed as AS_PARSED, whose
// compressed copies and diffs follow in the background. 0, or -1 when it
// is too old, already stored, or the job could not be queued.
int consdiffmgr_add_consensus(const char *consensus, size_t len,
                              const networkstatus_t *as_parsed);

// The newest consensus of FLAVOR stored with METHOD (deflate, LZMA or
// Zstandard); *ENTRY_OUT is borrowed.
consdiff_status_t consdiffmgr_find_consensus(
    consensus_cache_entry_t **entry_out, int flavor, compress_method_t method);
// The stored diff of FLAVOR, compressed with METHOD, from the consensus
// whose signed part has DIGEST (DIGEST_SHA3_256, 32 bytes) to the newest.
consdiff_status_t consdiffmgr_find_diff_from(
    consensus_cache_entry_t **entry_out, int flavor, int digest_type,
    const uint8_t *digest, size_t digestlen, compress_method_t method);

// Label readers of stored objects. The signatories as new strings
// appended to OUT (-1 without the label); times as 0 with *OUT, or -1.
int consensus_cache_entry_get_voter_id_digests(
    const consensus_cache_entry_t *ent, smartlist_t *out);
int consensus_cache_entry_get_valid_after(const consensus_cache_entry_t *ent,
                                          time_t *out);
int consensus_cache_entry_get_fresh_until(const consensus_cache_entry_t *ent,
                                          time_t *out);
int consensus_cache_entry_get_valid_until(const consensus_cache_entry_t *ent,
                                          time_t *out);

// Where jobs run. By default they go to the worker pool at low priority;
// a queue function set here (tests) takes them instead and must run WORK
// then REPLY on the main thread later. 0 when queued, -1 when refused.
// NULL restores the pool.
using consdiffmgr_queue_fn = int (*)(workqueue_work_fn work,
                                     workqueue_reply_fn reply, void *job);
void consdiffmgr_set_queue_fn(consdiffmgr_queue_fn fn);
