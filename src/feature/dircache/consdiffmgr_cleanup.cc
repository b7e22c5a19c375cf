// Keeping the store small: removing what is too old or superseded, and
// making room for new objects.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "feature/dircache/consdiffmgr_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/log_levels.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Expires stored consensuses and diffs, and frees file names when the store runs short. Both
// public functions work in two steps: entries are marked for removal, then
// consensus_cache_delete_pending acts on the marks. The regular cleanup marks by age first and
// then, flavour by flavour, whatever the newest consensus has replaced. Making room starts with
// the cheapest step and counts the free names again before going further, so the stalest entries
// are given up last.
consensus_cache_entry_t *entry_of(const smartlist_t *list, int idx) {
  return static_cast<consensus_cache_entry_t *>(smartlist_get(list, idx));
}

// Marks every entry whose valid-after is older than the age limit.
int mark_too_old(consensus_cache_t *cache) {
  // With an age limit of 3600 and a clock at 10000 the cutoff is 6400: an entry from 6399 goes,
  // one from exactly 6400 stays.
  const time_t cutoff = approx_time() - diff_cache_max_age();
  smartlist_t *all = smartlist_new();
  consensus_cache_find_all(all, cache, nullptr, nullptr);
  int marked = 0;
  for (int i = 0; i < smartlist_len(all); ++i) {
    consensus_cache_entry_t *ent = entry_of(all, i);
    const char *va = consensus_cache_entry_get_value(ent, LABEL_VALID_AFTER);
    time_t when = 0;
    // An entry whose time is missing or unreadable is not marked here, since its age cannot be
    // judged.
    if (!va) {
      log_debug(LD_DIRSERV, "Ignoring entry because it had no %s label",
                LABEL_VALID_AFTER);
    } else if (parse_iso_time_nospace(va, &when) < 0) {
      log_debug(LD_DIRSERV,
                "Ignoring entry because its %s value (%s) was unparseable",
                LABEL_VALID_AFTER, va);
    } else if (when < cutoff) {
      log_debug(LD_DIRSERV,
                "Deleting entry because its %s value (%s) was too old",
                LABEL_VALID_AFTER, va);
      consensus_cache_entry_mark_for_removal(ent);
      ++marked;
    }
  }
  smartlist_free(all);
  return marked;
}

// Marks the entries of DOCTYPE and FLAVOR whose label KEY differs from
// KEEP, and that MAY_GO lets go.
template <typename Pred>
int mark_superseded(consensus_cache_t *cache, const char *doctype,
                    const char *flavname, const char *key, const char *keep,
                    Pred may_go) {
  smartlist_t *list = smartlist_new();
  consensus_cache_find_all(list, cache, LABEL_DOCTYPE, doctype);
  consensus_cache_filter_list(list, LABEL_FLAVOR, flavname);
  int marked = 0;
  for (int i = 0; i < smartlist_len(list); ++i) {
    consensus_cache_entry_t *ent = entry_of(list, i);
    const char *value = consensus_cache_entry_get_value(ent, key);
    // The order matters: may_go sees the value first and must refuse null, because strcmp cannot
    // take it.
    if (!may_go(ent, value) || !strcmp(value, keep))
      continue;
    consensus_cache_entry_mark_for_removal(ent);
    ++marked;
  }
  smartlist_free(list);
  return marked;
}

// Marks the diffs whose target is not FLAVOR's newest consensus, and its
// older consensuses but their deflate copies (kept as diff bases).
int mark_superseded_of_flavor(consensus_cache_t *cache, int flavor) {
  const char *flavname =
      networkstatus_get_flavor_name(consensus_flavor_t(flavor));
  smartlist_t *consensuses = smartlist_new();
  consensus_cache_find_all(consensuses, cache, LABEL_DOCTYPE,
                           DOCTYPE_CONSENSUS);
  consensus_cache_filter_list(consensuses, LABEL_FLAVOR, flavname);
  // The sort puts entries without a valid-after first, so such an entry is picked only when none
  // of the flavour has one.
  const consensus_cache_entry_t *newest =
      sort_and_find_most_recent(consensuses);
  smartlist_free(consensuses);
  if (!newest)
    return 0;
  // This digest covers the uncompressed text, so all compressed copies of the newest consensus
  // share it and are kept together.
  const char *newest_sha3 =
      consensus_cache_entry_get_value(newest, LABEL_SHA3_DIGEST_UNCOMPRESSED);
  if (BUG(newest_sha3 == nullptr))
    return 0;
  // A diff without a target label is left alone, as nothing shows which consensus it leads to.
  int marked = mark_superseded(
      cache, DOCTYPE_CONSENSUS_DIFF, flavname, LABEL_TARGET_SHA3_DIGEST,
      newest_sha3,
      [](const consensus_cache_entry_t *, const char *value) {
        return value != nullptr;
      });
  marked += mark_superseded(
      cache, DOCTYPE_CONSENSUS, flavname, LABEL_SHA3_DIGEST_UNCOMPRESSED,
      newest_sha3, [](const consensus_cache_entry_t *ent, const char *value) {
        if (BUG(value == nullptr))
          return false;
        const char *method =
            consensus_cache_entry_get_value(ent, LABEL_COMPRESSION_TYPE);
        // A copy with no compression label counts as not deflate and may go.
        return !method || strcmp(method, "deflate") != 0;
      });
  return marked;
}

// "from-valid-after" when present, else "consensus-valid-after".
const char *staleness_of(const consensus_cache_entry_t *ent) {
  // A diff carries both labels and is ranked by its base. A diff from 01:00 to 05:00 therefore
  // goes before a consensus of 03:00.
  const char *from = consensus_cache_entry_get_value(ent, LABEL_FROM_VALID_AFTER);
  return from ? from
              : consensus_cache_entry_get_value(ent, LABEL_VALID_AFTER);
}

int compare_by_staleness(const void **a, const void **b) {
  const char *sa =
      staleness_of(static_cast<const consensus_cache_entry_t *>(*a));
  const char *sb =
      staleness_of(static_cast<const consensus_cache_entry_t *>(*b));
  // Entries with neither label sort first and so are removed first; two of them compare equal.
  // Otherwise the ISO times order correctly as plain text.
  if (!sa || !sb)
    return (sa != nullptr) - (sb != nullptr);
  return strcmp(sa, sb);
}

// Marks the N_TO_REMOVE stalest entries; the number marked.
int mark_stalest(consensus_cache_t *cache, int n_to_remove) {
  smartlist_t *all = smartlist_new();
  consensus_cache_find_all(all, cache, nullptr, nullptr);
  smartlist_sort(all, compare_by_staleness);
  const int n_marked = std::min(n_to_remove, smartlist_len(all));
  for (int i = 0; i < n_marked; ++i)
    consensus_cache_entry_mark_for_removal(entry_of(all, i));
  smartlist_free(all);
  return n_marked;
}

}  // namespace

int consdiffmgr_cleanup(void) {
  consensus_cache_t *cache = cdm_cache_get();
  log_debug(LD_DIRSERV, "Looking for consdiffmgr entries to remove");
  int marked = mark_too_old(cache);
  for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav)
    marked += mark_superseded_of_flavor(cache, flav);
  // Deletion waits until all flavours are done, so the marking passes work on the full store.
  consensus_cache_delete_pending(cache, 0);
  return marked;
}

int consdiffmgr_ensure_space_for_files(int n) {
  consensus_cache_t *cache = cdm_cache_get();
  if (consensus_cache_get_n_filenames_available(cache) >= n)
    return 0;
  consensus_cache_delete_pending(cache, 0);
  if (consensus_cache_get_n_filenames_available(cache) >= n)
    return 0;
  consdiffmgr_cleanup();
  consensus_cache_delete_pending(cache, 1);
  const int available = consensus_cache_get_n_filenames_available(cache);
  if (available >= n)
    return 0;
  // For n = 4 with 1 name available, the 3 stalest entries are marked.
  const int n_to_remove = n - available;
  const int n_marked = mark_stalest(cache, n_to_remove);
  consensus_cache_delete_pending(cache, 1);
  // Too few entries to mark is a failure only when the cache may not go over its allocation.
  if (n_marked < n_to_remove && !consensus_cache_may_overallocate(cache)) {
    vek_assert_nonfatal(!(n_marked < n_to_remove));
    return -1;
  }
  return 0;
}
