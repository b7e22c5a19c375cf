// The consensus diff manager's internals shared by its files and tests:
// the labels of stored objects, the served compressions, the diff table
// and the jobs. Main thread only unless a function says otherwise.
#pragma once

#include <cstdint>
#include <ctime>

#include "feature/dircache/conscache.h"
#include "feature/dircache/consdiffmgr.h"
#include "feature/dircommon/consdiff_digests.h"

struct config_line_t;

inline constexpr char LABEL_DOCTYPE[] = "document-type";
inline constexpr char LABEL_FLAVOR[] = "consensus-flavor";
inline constexpr char LABEL_VALID_AFTER[] = "consensus-valid-after";
inline constexpr char LABEL_FRESH_UNTIL[] = "consensus-fresh-until";
inline constexpr char LABEL_VALID_UNTIL[] = "consensus-valid-until";
inline constexpr char LABEL_SIGNATORIES[] = "consensus-signatories";
inline constexpr char LABEL_SHA3_DIGEST[] = "sha3-digest";
inline constexpr char LABEL_SHA3_DIGEST_UNCOMPRESSED[] =
    "sha3-digest-uncompressed";
inline constexpr char LABEL_SHA3_DIGEST_AS_SIGNED[] = "sha3-digest-as-signed";
inline constexpr char LABEL_COMPRESSION_TYPE[] = "compression";
inline constexpr char LABEL_FROM_VALID_AFTER[] = "from-valid-after";
inline constexpr char LABEL_FROM_SHA3_DIGEST[] = "from-sha3-digest";
inline constexpr char LABEL_TARGET_SHA3_DIGEST[] = "target-sha3-digest";
inline constexpr char DOCTYPE_CONSENSUS[] = "consensus";
inline constexpr char DOCTYPE_CONSENSUS_DIFF[] = "consensus-diff";

// Every consensus is stored in these; older ones keep only the first.
inline constexpr compress_method_t compress_consensus_with[] = {
    ZLIB_METHOD, LZMA_METHOD, ZSTD_METHOD};
inline constexpr int n_consensus_compression_methods = 3;
// Every diff is stored in these.
inline constexpr compress_method_t compress_diffs_with[] = {
    NO_METHOD, GZIP_METHOD, LZMA_METHOD, ZSTD_METHOD};
inline constexpr int n_diff_compression_methods = 4;

// ---- module state (consdiffmgr.cc) ----
// The store, opened on first use.
consensus_cache_t *cdm_cache_get(void);
// A consensus arrived: the next loop pass rescans.
void cdm_mark_dirty(void);
// How old a consensus may be to be kept or diffed, in seconds.
time_t diff_cache_max_age(void);
// Makes FLAVOR's newest consensus stored with METHOD the one HANDLE
// (owned from now on) names.
void cdm_set_latest_consensus(int flavor, compress_method_t method,
                              consensus_cache_entry_handle_t *handle);
// A job of the manager. The pool passes it to WORK and REPLY as a
// cdm_job_t pointer; the reply function owns and frees it, or the
// withdrawal at exit does (consdiffmgr_cancel_queued_jobs).
struct cdm_job_t {
  virtual ~cdm_job_t() = default;
};
// The job of type T that the pool hands back as ARG.
template <typename T>
T *cdm_job_of(void *arg) {
  return static_cast<T *>(static_cast<cdm_job_t *>(arg));
}
// Hands JOB to the worker pool (or the queue function tests set). 0/-1.
int cdm_queue_job(workqueue_work_fn work, workqueue_reply_fn reply,
                  cdm_job_t *job);
// Every reply function calls this first: JOB is no longer waiting.
void cdm_job_replied(cdm_job_t *job);

// ---- labels (consdiffmgr_labels.cc); any thread ----
// The 32-byte digest in ENT's label: 0, -1 when missing, -2 when it does
// not decode.
int cdm_entry_get_sha3_value(consdiff_digest_t *out,
                             const consensus_cache_entry_t *ent,
                             const char *label);
// FLAVOR named by ENT's label, or -1.
int cdm_entry_get_flavor(const consensus_cache_entry_t *ent);
// Sorts LST by "consensus-valid-after" (missing first) and returns the
// last entry, or NULL for an empty list.
consensus_cache_entry_t *sort_and_find_most_recent(smartlist_t *lst);
// The index of METHOD in compress_consensus_with, or -1.
int consensus_compression_method_pos(compress_method_t method);
// The method named by ENT's "compression" label (NO_METHOD when absent,
// UNKNOWN_METHOD when not understood).
compress_method_t cdm_entry_get_method(const consensus_cache_entry_t *ent);

// ---- room in the store (consdiffmgr_cleanup.cc) ----
// Frees file names until N more fit: unused marked entries first, then
// the cleanup, then the stalest entries. 0, or -1 when it could not.
int consdiffmgr_ensure_space_for_files(int n);

// ---- the diff table (consdiffmgr_diffs.cc) ----
enum cdm_diff_status_t {
  CDM_DIFF_PRESENT = 1,
  CDM_DIFF_IN_PROGRESS = 2,
  CDM_DIFF_ERROR = 3,
};
struct cdm_diff_t {
  int flavor;
  consdiff_digest_t from_sha3;    // base consensus, as signed
  compress_method_t compress_method;
  cdm_diff_status_t cdm_diff_status;
  consdiff_digest_t target_sha3;  // target consensus, uncompressed
  consensus_cache_entry_handle_t *entry;  // owned; may be null
};
cdm_diff_t *cdm_diff_ht_find(int flavor, const consdiff_digest_t &from,
                             compress_method_t method);
void cdm_diff_ht_set_status(int flavor, const consdiff_digest_t &from,
                            const consdiff_digest_t &to,
                            compress_method_t method,
                            cdm_diff_status_t status,
                            consensus_cache_entry_handle_t *handle);
// True when a diff FROM -> TO is already pending or done; else notes it
// in progress for every diff method.
bool cdm_diff_ht_check_and_note_pending(int flavor,
                                        const consdiff_digest_t &from,
                                        const consdiff_digest_t &to);
// Forgets FLAVOR's present diffs whose entry is gone or whose target is
// not TARGET.
void cdm_diff_ht_purge(int flavor, const consdiff_digest_t &target);
void cdm_diff_ht_clear(void);

// ---- jobs (consdiffmgr_jobs.cc) ----
// Compresses a consensus of FLAVOR (TEXT, LEN) with its LABELS (owned
// from now on) and stores the results: on the pool when BACKGROUND, else
// at once. 0, or -1 when it could not be queued.
int cdm_compress_consensus(const char *text, size_t len, int flavor,
                           config_line_t *labels, bool background);
// Queues the diff from FROM to TO on the pool. 0 or -1.
int consensus_diff_queue_diff_work(consensus_cache_entry_t *from,
                                   consensus_cache_entry_t *to);
