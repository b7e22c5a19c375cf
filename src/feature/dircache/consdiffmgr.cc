/*
 * Keeps consensuses and the diffs between them in a store on disk and answers lookups for both
 * from tables in memory. A new consensus is checked for age and duplicates, labelled and handed on
 * for compression. Marking the store dirty schedules a rescan, which cleans up, fills the tables
 * once per opened store and queues the diffs still missing to the newest consensus of each
 * flavour. The tables hold weak handles, so a lookup may meet an entry that is already gone and
 * then answers "not found". Jobs put on the worker pool are tracked until they reply, so that
 * waiting ones can be withdrawn at exit.
 */
#include "feature/dircache/consdiffmgr.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "app/config/config.h"
#include "core/mainloop/cpuworker.h"
#include "feature/dircache/consdiffmgr_internal.h"
#include "feature/nodelist/document_signature_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/log_levels.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/approx_time.h"

namespace {

// The oldest consensus worth keeping, in hours, when neither the option
// nor the network says otherwise; also the ceiling of both.
constexpr int32_t kMaxAgeHours = 8192;
// Used until consdiffmgr_configure gives another count. The store is opened with room for twice as
// many files, so 256 by default.
constexpr int32_t kDefaultObjectCount = 128;

// Null until the first cdm_cache_get and again after consdiffmgr_free_all; go through
// cdm_cache_get rather than reading it directly.
consensus_cache_t *cons_diff_cache = nullptr;
// Read only when the store opens, so a new count does not resize a store that is already open.
int32_t n_diff_objects = kDefaultObjectCount;
// Stays null until a change is marked with the event loop initialized.
mainloop_event_t *consensus_diff_rescan_ev = nullptr;
// Set by cdm_mark_dirty and cleared at the end of a rescan; while it is false, a rescan returns at
// once.
bool cdm_cache_dirty = false;
// Whether the diff and latest-consensus tables have been filled from the currently open store.
bool cdm_cache_loaded = false;
bool background_compression = false;
// Null means the worker pool.
consdiffmgr_queue_fn job_queue_fn = nullptr;
// The table owns its handles but not the entries behind them. A slot may be null, or hold a handle
// whose entry has been freed, so readers must test both. The second index comes from
// consensus_compression_method_pos.
consensus_cache_entry_handle_t
    *latest_consensus[N_CONSENSUS_FLAVORS][n_consensus_compression_methods];
// Jobs on the worker pool whose reply has not run, with their entries.
std::unordered_map<cdm_job_t *, workqueue_entry_t *> cdm_jobs_on_pool;

void consdiffmgr_rescan_cb(mainloop_event_t *, void *) { consdiffmgr_rescan(); }

// Must run once per store: a second call without consdiffmgr_free_all in between fails the
// assertion. Failing to open the store is fatal, which lets callers of cdm_cache_get use the
// result without a null check.
void cdm_cache_init(void) {
  vek_assert(cons_diff_cache == nullptr);
  cons_diff_cache = consensus_cache_open("diff-cache", n_diff_objects * 2);
  if (!cons_diff_cache) {
    log_err(LD_FS, "Error: Couldn't open storage for consensus diffs.");
    vek_assert_unreached();
  }
  smartlist_t *consensuses = smartlist_new();
  consensus_cache_find_all(consensuses, cons_diff_cache, LABEL_DOCTYPE,
                           DOCTYPE_CONSENSUS);
  // Stored consensuses serve mainly as diff bases, so their bodies are to be unmapped as soon as
  // only the store holds them, instead of staying mapped until a spell of disuse ends.
  for (int i = 0; i < smartlist_len(consensuses); ++i)
    consensus_cache_entry_mark_for_aggressive_release(
        static_cast<consensus_cache_entry_t *>(smartlist_get(consensuses, i)));
  smartlist_free(consensuses);
  // The index is not read into the tables here. The dirty flag and the cleared loaded flag
  // together make the next rescan do it.
  cdm_mark_dirty();
  cdm_cache_loaded = false;
}

// Fills the diff table with the diffs the store holds.
void cdm_load_diffs(consensus_cache_t *cache) {
  smartlist_t *diffs = smartlist_new();
  consensus_cache_find_all(diffs, cache, LABEL_DOCTYPE,
                           DOCTYPE_CONSENSUS_DIFF);
  for (int i = 0; i < smartlist_len(diffs); ++i) {
    auto *ent = static_cast<consensus_cache_entry_t *>(smartlist_get(diffs, i));
    const int flavor = cdm_entry_get_flavor(ent);
    const compress_method_t method = cdm_entry_get_method(ent);
    consdiff_digest_t from, to;
    // A diff lacking a usable flavour, method or either digest cannot be keyed in the table, so it
    // is passed over; it stays in the store but this load does not make it findable.
    if (flavor < 0 || method == UNKNOWN_METHOD ||
        cdm_entry_get_sha3_value(&from, ent, LABEL_FROM_SHA3_DIGEST) < 0 ||
        cdm_entry_get_sha3_value(&to, ent, LABEL_TARGET_SHA3_DIGEST) < 0)
      continue;
    cdm_diff_ht_set_status(flavor, from, to, method, CDM_DIFF_PRESENT,
                           consensus_cache_entry_handle_new(ent));
  }
  smartlist_free(diffs);
}

// Points the latest-consensus table at the newest stored consensus of
// each flavour.
void cdm_load_latest(consensus_cache_t *cache) {
  for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav) {
    smartlist_t *list = smartlist_new();
    consensus_cache_find_all(list, cache, LABEL_DOCTYPE, DOCTYPE_CONSENSUS);
    consensus_cache_filter_list(
        list, LABEL_FLAVOR,
        networkstatus_get_flavor_name(consensus_flavor_t(flav)));
    // Null when the flavour has no stored consensus, which leaves its slots untouched.
    const consensus_cache_entry_t *newest = sort_and_find_most_recent(list);
    const char *digest =
        newest ? consensus_cache_entry_get_value(
                     newest, LABEL_SHA3_DIGEST_UNCOMPRESSED)
               : nullptr;
    if (newest && !BUG(digest == nullptr)) {
      // One consensus is stored as several entries that differ in compression but share the digest
      // of the uncompressed text. Filtering on that digest makes all the slots set here point at
      // the same consensus: with copies A-deflate, A-LZMA and an older B-deflate, only the two A
      // entries remain.
      consensus_cache_filter_list(list, LABEL_SHA3_DIGEST_UNCOMPRESSED,
                                  digest);
      for (int i = 0; i < smartlist_len(list); ++i) {
        auto *ent =
            static_cast<consensus_cache_entry_t *>(smartlist_get(list, i));
        const compress_method_t method = cdm_entry_get_method(ent);
        // cdm_set_latest_consensus asserts that the method has a slot, so methods without one must
        // be dropped before the call.
        if (consensus_compression_method_pos(method) >= 0)
          cdm_set_latest_consensus(flav, method,
                                   consensus_cache_entry_handle_new(ent));
      }
    }
    smartlist_free(list);
  }
}

// Entries of FLAVOR and DOCTYPE (and COMPRESSION when given) appended to
// a new list.
smartlist_t *cdm_find(int flavor, const char *doctype,
                      const char *compression) {
  // The caller frees the list but not the entries, which are borrowed. Filtering fills gaps from
  // the end, so the result has no useful order and must be sorted by whoever needs one.
  smartlist_t *list = smartlist_new();
  consensus_cache_find_all(list, cdm_cache_get(), LABEL_DOCTYPE, doctype);
  consensus_cache_filter_list(
      list, LABEL_FLAVOR,
      networkstatus_get_flavor_name(consensus_flavor_t(flavor)));
  if (compression)
    consensus_cache_filter_list(list, LABEL_COMPRESSION_TYPE, compression);
  return list;
}

// The consensuses of BASES (sorted oldest first) that have no stored diff
// to FLAVOR's consensus valid after NEWEST_VA, newest first, in a new
// list. They are now only diff bases, so their bodies go when unused.
smartlist_t *bases_without_diff(int flavor, const char *newest_va,
                                const smartlist_t *bases) {
  // No compression is given, so a diff stored in any one method counts as present for its base.
  smartlist_t *diffs = cdm_find(flavor, DOCTYPE_CONSENSUS_DIFF, nullptr);
  consensus_cache_filter_list(diffs, LABEL_VALID_AFTER, newest_va);
  // The strings belong to the diff entries, so those must stay in the store while this list is in
  // use.
  smartlist_t *have_from = smartlist_new();  // borrowed valid-after values
  for (int i = 0; i < smartlist_len(diffs); ++i) {
    const char *from_va = consensus_cache_entry_get_value(
        static_cast<consensus_cache_entry_t *>(smartlist_get(diffs, i)),
        LABEL_FROM_VALID_AFTER);
    if (!BUG(from_va == nullptr))
      smartlist_add(have_from, const_cast<char *>(from_va));
  }
  smartlist_t *to_diff = smartlist_new();
  // Walking back from the end turns oldest-first into newest-first, so the most recent bases are
  // queued first. With bases of 01:00, 02:00 and 03:00 and a stored diff from 02:00, the result is
  // 03:00, 01:00.
  for (int i = smartlist_len(bases) - 1; i >= 0; --i) {
    auto *base = static_cast<consensus_cache_entry_t *>(smartlist_get(bases, i));
    const char *va = consensus_cache_entry_get_value(base, LABEL_VALID_AFTER);
    // A base without a valid-after label cannot be matched to a diff and is treated as missing
    // one.
    if (va && smartlist_contains_string(have_from, va))
      continue;
    smartlist_add(to_diff, base);
    consensus_cache_entry_mark_for_aggressive_release(base);
  }
  smartlist_free(have_from);
  smartlist_free(diffs);
  return to_diff;
}

// Launches the diffs to FLAVOR's newest consensus that are missing.
void consdiffmgr_rescan_flavor_(int flavor) {
  const char *flavname =
      networkstatus_get_flavor_name(consensus_flavor_t(flavor));
  // Each consensus is stored in several compressions; looking at the deflate copies alone gives
  // one entry per consensus, so no base is diffed twice.
  smartlist_t *bases = cdm_find(flavor, DOCTYPE_CONSENSUS, "deflate");
  consensus_cache_entry_t *newest = sort_and_find_most_recent(bases);
  if (!newest) {
    log_info(LD_DIRSERV,
             "No 'most recent' %s consensus found; not making diffs",
             flavname);
    smartlist_free(bases);
    return;
  }
  // Sorting left the newest entry last. Removing it keeps the target from being diffed against
  // itself; the pointer stays valid because the list only borrowed it.
  smartlist_pop_last(bases);
  const char *newest_va =
      consensus_cache_entry_get_value(newest, LABEL_VALID_AFTER);
  consdiff_digest_t newest_sha3;
  if (BUG(newest_va == nullptr) ||
      BUG(cdm_entry_get_sha3_value(&newest_sha3, newest,
                                   LABEL_SHA3_DIGEST_UNCOMPRESSED) < 0)) {
    smartlist_free(bases);
    return;
  }
  smartlist_t *to_diff = bases_without_diff(flavor, newest_va, bases);
  // With 5 older consensuses of which 2 lack a diff, this reports diffs for 3/5 and 2 more to
  // generate.
  log_info(LD_DIRSERV,
           "The most recent %s consensus is valid-after %s. We have diffs to "
           "this consensus for %d/%d older %s consensuses. Generating diffs "
           "for the other %d.",
           flavname, newest_va, smartlist_len(bases) - smartlist_len(to_diff),
           smartlist_len(bases), flavname, smartlist_len(to_diff));
  // Comes before the loop, which adds new pending notes for this target.
  cdm_diff_ht_purge(flavor, newest_sha3);
  for (int i = 0; i < smartlist_len(to_diff); ++i) {
    auto *base =
        static_cast<consensus_cache_entry_t *>(smartlist_get(to_diff, i));
    // The base is identified by the digest of its signed part, the same key
    // consdiffmgr_find_diff_from takes, while the target is identified by its whole uncompressed
    // text.
    consdiff_digest_t from;
    if (BUG(base == newest) ||
        cdm_entry_get_sha3_value(&from, base, LABEL_SHA3_DIGEST_AS_SIGNED) <
            0)
      continue;
    // The note is made before the job is queued, so another rescan while the diff is still being
    // made does not launch it again.
    if (cdm_diff_ht_check_and_note_pending(flavor, from, newest_sha3))
      continue;
    (void)consensus_diff_queue_diff_work(base, newest);
  }
  smartlist_free(to_diff);
  smartlist_free(bases);
}

// A copy in any compression is enough, and a consensus is recognised by flavour and valid-after
// time alone; its contents are not compared.
bool have_stored_consensus(int flavor, const char *valid_after) {
  smartlist_t *list = cdm_find(flavor, DOCTYPE_CONSENSUS, nullptr);
  consensus_cache_filter_list(list, LABEL_VALID_AFTER, valid_after);
  const bool found = smartlist_len(list) > 0;
  smartlist_free(list);
  return found;
}

// "consensus-signatories": the voters with at least one signature.
std::string signatories_of(const networkstatus_t *ns) {
  // Yields comma-separated hex identity digests, or an empty string when no voter has signed. NS
  // must have a voter list; consdiffmgr_add_consensus checks that first.
  std::string out;
  for (int i = 0; i < smartlist_len(ns->voters); ++i) {
    const auto *voter = static_cast<const networkstatus_voter_info_t *>(
        smartlist_get(ns->voters, i));
    if (!voter->sigs || smartlist_len(voter->sigs) == 0)
      continue;
    // Two hex digits for each byte and the terminating NUL.
    char hex[2 * DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), voter->identity_digest, DIGEST_LEN);
    if (!out.empty())
      out += ",";
    out += hex;
  }
  return out;
}

// Because labels go in at the front, a list built by several calls reads in the reverse of the
// call order.
void prepend_time(config_line_t **labels, const char *key, time_t when) {
  char buf[ISO_TIME_LEN + 1];
  format_iso_time_nospace(buf, when);
  config_line_prepend(labels, key, buf);
}

}  // namespace

// Never returns null, since a store that cannot open ends the process. The first call also marks
// the store dirty, through cdm_cache_init.
consensus_cache_t *cdm_cache_get(void) {
  if (!cons_diff_cache)
    cdm_cache_init();
  return cons_diff_cache;
}

// The flag is set even when no event can be made yet, so the change is remembered until a later
// call can schedule the rescan. Several marks before a rescan cost one run of work.
void cdm_mark_dirty(void) {
  cdm_cache_dirty = true;
  // The store may open before the event loop exists; the event is made
  // with the first change after that.
  if (!consensus_diff_rescan_ev && vek_libevent_is_initialized())
    consensus_diff_rescan_ev =
        mainloop_event_postloop_new(consdiffmgr_rescan_cb, nullptr);
  if (consensus_diff_rescan_ev)
    mainloop_event_activate(consensus_diff_rescan_ev);
}

// In seconds. A non-zero option wins over the network parameter and is capped at 8192 hours, or
// 29,491,200 seconds; zero means the network decides. The parameter is in hours, held between 0
// and 8192, hence the multiplication.
time_t diff_cache_max_age(void) {
  const or_options_t *options = get_options();
  if (options->MaxConsensusAgeForDiffs)
    return std::min<time_t>(options->MaxConsensusAgeForDiffs,
                            time_t(kMaxAgeHours) * 3600);
  return time_t(networkstatus_get_param(nullptr,
                                        "max-consensus-age-to-cache-for-diff",
                                        kMaxAgeHours, 0, kMaxAgeHours)) *
         3600;
}

// Takes ownership of HANDLE and frees the one it replaces, so the caller must not free or reuse
// it. An unknown flavour or a method without a slot fails the assertion.
void cdm_set_latest_consensus(int flavor, compress_method_t method,
                              consensus_cache_entry_handle_t *handle) {
  const int pos = consensus_compression_method_pos(method);
  vek_assert(flavor >= 0 && flavor < N_CONSENSUS_FLAVORS && pos >= 0);
  consensus_cache_entry_handle_free(latest_consensus[flavor][pos]);
  latest_consensus[flavor][pos] = handle;
}

// Returns 0 when the job was queued and -1 when it was refused; a refused job is neither recorded
// nor freed here. Jobs taken by a queue function are not recorded either, so
// consdiffmgr_cancel_queued_jobs does not see them.
int cdm_queue_job(workqueue_work_fn work, workqueue_reply_fn reply,
                  cdm_job_t *job) {
  if (job_queue_fn)
    return job_queue_fn(work, reply, job);
  workqueue_entry_t *ent = cpuworker_queue_work(WQ_PRI_LOW, work, reply, job);
  if (!ent)
    return -1;
  // Replies run on the main thread, so none can arrive before the job is recorded.
  cdm_jobs_on_pool.emplace(job, ent);
  return 0;
}

// Has to run before the job is freed, or cancelling would later use a queue entry that is
// finished. Harmless for a job that was never recorded, as erasing an absent key does nothing.
void cdm_job_replied(cdm_job_t *job) { cdm_jobs_on_pool.erase(job); }

int consdiffmgr_cancel_queued_jobs(void) {
  int withdrawn = 0;
  // The step is left out of the loop header because erasing already yields the next position; only
  // jobs left in place advance it by hand.
  for (auto it = cdm_jobs_on_pool.begin(); it != cdm_jobs_on_pool.end();) {
    // NULL: a worker has it; its reply still comes and frees it.
    if (!workqueue_entry_cancel(it->second)) {
      ++it;
      continue;
    }
    delete it->first;
    it = cdm_jobs_on_pool.erase(it);
    ++withdrawn;
  }
  return withdrawn;
}

void consdiffmgr_set_queue_fn(consdiffmgr_queue_fn fn) { job_queue_fn = fn; }

// The count must be stored before the store is opened, since opening reads it: a count of 64 gives
// room for 128 files. Without CFG the current count stands.
int consdiffmgr_configure(const consdiff_cfg_t *cfg) {
  if (cfg)
    n_diff_objects = cfg->cache_max_num;
  (void)cdm_cache_get();
  return 0;
}

void consdiffmgr_enable_background_compression(void) {
  background_compression = true;
  // The loop runs now: a store opened before it still needs its rescan.
  if (cdm_cache_dirty)
    cdm_mark_dirty();
}

void consdiffmgr_register_with_sandbox(sandbox_cfg_t **cfg) {
  (void)consensus_cache_register_with_sandbox(cdm_cache_get(), cfg);
}

// Looks only at entries not yet marked, so a mismatch found by an earlier run is not counted
// again. Marking does not delete; that is left to a later cleanup.
int consdiffmgr_validate(void) {
  smartlist_t *all = smartlist_new();
  consensus_cache_find_all(all, cdm_cache_get(), nullptr, nullptr);
  int marked = 0;
  for (int i = 0; i < smartlist_len(all); ++i) {
    auto *ent = static_cast<consensus_cache_entry_t *>(smartlist_get(all, i));
    consdiff_digest_t want, got;
    // Three outcomes matter: -1 means there is nothing to check against and the entry is kept, 0
    // means WANT is filled, and anything else falls through to the marking below without the body
    // being read.
    const int label = cdm_entry_get_sha3_value(&want, ent, LABEL_SHA3_DIGEST);
    if (label == -1)
      continue;
    const uint8_t *body = nullptr;
    size_t len = 0;
    if (label == 0 && consensus_cache_entry_get_body(ent, &body, &len) < 0)
      continue;  // unreadable now; kept for a later look
    if (label == 0 && consdiff_text_digest(&got, reinterpret_cast<const char *>(
                                                     body),
                                           len) == 0 &&
        got == want)
      continue;
    consensus_cache_entry_mark_for_removal(ent);
    ++marked;
  }
  smartlist_free(all);
  return marked ? 1 : 0;
}

// The checks all come before the label list is built, so no early return has labels to free.
int consdiffmgr_add_consensus(const char *consensus, size_t len,
                              const networkstatus_t *as_parsed) {
  if (BUG(consensus == nullptr) || BUG(as_parsed == nullptr) ||
      BUG(as_parsed->type != NS_TYPE_CONSENSUS))
    return -1;
  // With a maximum age of 3600 and a current time of 1,000,000, a valid-after of 996,399 is
  // refused and 996,400 is accepted.
  if (as_parsed->valid_after < approx_time() - diff_cache_max_age()) {
    log_info(LD_DIRSERV,
             "We don't care about this consensus document; it's too old.");
    return -1;
  }
  const int flavor = int(as_parsed->flavor);
  char va[ISO_TIME_LEN + 1];
  format_iso_time_nospace(va, as_parsed->valid_after);
  if (have_stored_consensus(flavor, va)) {
    log_info(LD_DIRSERV, "We already have a copy of that consensus");
    return -1;
  }
  config_line_t *labels = nullptr;
  prepend_time(&labels, LABEL_VALID_UNTIL, as_parsed->valid_until);
  prepend_time(&labels, LABEL_FRESH_UNTIL, as_parsed->fresh_until);
  prepend_time(&labels, LABEL_VALID_AFTER, as_parsed->valid_after);
  if (as_parsed->voters && smartlist_len(as_parsed->voters) > 0)
    config_line_prepend(&labels, LABEL_SIGNATORIES,
                        signatories_of(as_parsed).c_str());
  // The labels are handed over with the call and not freed here.
  return cdm_compress_consensus(consensus, len, flavor, labels,
                                background_compression);
}

// *ENTRY_OUT is written only for CDM_FIND_AVAILABLE. A method without a slot, an empty slot and a
// handle whose entry has been freed all give CDM_FIND_NOT_FOUND. A caller that keeps the entry
// must take its own reference.
consdiff_status_t consdiffmgr_find_consensus(
    consensus_cache_entry_t **entry_out, int flavor,
    compress_method_t method) {
  vek_assert(flavor >= 0 && flavor < N_CONSENSUS_FLAVORS);
  const int pos = consensus_compression_method_pos(method);
  if (pos < 0 || !latest_consensus[flavor][pos])
    return CDM_FIND_NOT_FOUND;
  consensus_cache_entry_t *ent =
      consensus_cache_entry_handle_get(latest_consensus[flavor][pos]);
  if (!ent)
    return CDM_FIND_NOT_FOUND;
  *entry_out = ent;
  return CDM_FIND_AVAILABLE;
}

consdiff_status_t consdiffmgr_find_diff_from(
    consensus_cache_entry_t **entry_out, int flavor, int digest_type,
    const uint8_t *digest, size_t digestlen, compress_method_t method) {
  // The length check also guards the fixed-size copy below, which reads as many bytes as the
  // digest type holds whatever DIGESTLEN says.
  if (BUG(digest_type != DIGEST_SHA3_256) || BUG(digestlen != 32))
    return CDM_FIND_NOT_FOUND;
  consdiff_digest_t from;
  memcpy(from.data(), digest, from.size());
  const cdm_diff_t *diff = cdm_diff_ht_find(flavor, from, method);
  // A diff that failed looks the same to the caller as one never attempted, so it does not wait
  // for a result.
  if (!diff || diff->cdm_diff_status == CDM_DIFF_ERROR)
    return CDM_FIND_NOT_FOUND;
  if (diff->cdm_diff_status == CDM_DIFF_IN_PROGRESS)
    return CDM_FIND_IN_PROGRESS;
  if (BUG(diff->cdm_diff_status != CDM_DIFF_PRESENT))
    return CDM_FIND_IN_PROGRESS;
  if (BUG(diff->entry == nullptr))
    return CDM_FIND_NOT_FOUND;
  // The table can still say a diff is present after its entry was deleted from the store; the weak
  // handle reveals that.
  consensus_cache_entry_t *ent = consensus_cache_entry_handle_get(diff->entry);
  if (!ent)
    return CDM_FIND_NOT_FOUND;
  *entry_out = ent;
  return CDM_FIND_AVAILABLE;
}

// Cleanup goes first so that objects it marks are neither loaded into the tables nor used as diff
// bases, since searches skip marked entries. The tables are then loaded once per opened store, and
// each flavour is checked on every run that finds the store dirty.
void consdiffmgr_rescan(void) {
  if (!cdm_cache_dirty)
    return;
  consdiffmgr_cleanup();
  if (!cdm_cache_loaded) {
    cdm_load_diffs(cdm_cache_get());
    cdm_load_latest(cdm_cache_get());
    cdm_cache_loaded = true;
  }
  for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav)
    consdiffmgr_rescan_flavor_(flav);
  cdm_cache_dirty = false;
}

// Clearing the loaded flag makes a store opened afterwards fill the tables again. The configured
// object count and the queue function are kept.
void consdiffmgr_free_all(void) {
  cdm_diff_ht_clear();
  for (auto &per_flavor : latest_consensus)
    for (consensus_cache_entry_handle_t *&handle : per_flavor)
      consensus_cache_entry_handle_free(handle);
  consensus_cache_free(cons_diff_cache);
  mainloop_event_free(consensus_diff_rescan_ev);
  cdm_cache_dirty = cdm_cache_loaded = false;
  background_compression = false;
}
