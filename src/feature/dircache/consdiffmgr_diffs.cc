// The diff table: for each (flavour, base consensus, compression), whether
// a diff to the newest consensus is present, being made, or impossible.
#include <cstring>
#include <memory>
#include <unordered_map>

#include "ext/siphash/siphash.h"
#include "feature/dircache/consdiffmgr_internal.h"
#include "lib/err/util_bug.h"

namespace {

// Tracks the making of diffs in one process-wide hash table, so that a pending diff is not started
// again. Noting a diff adds an in-progress record per compression, and the finished job later
// turns each into present or error. The target is kept in the record and not in the key, so a base
// has one record per compression whatever the target. That is why status updates compare targets
// and why a purge is needed when the newest consensus changes.
struct cdm_diff_key_t {
  consdiff_digest_t from;
  uint8_t flavor;
  uint8_t method;
  bool operator==(const cdm_diff_key_t &) const = default;
};

struct cdm_diff_key_hash {
  size_t operator()(const cdm_diff_key_t &k) const {
    // The digest fills bytes 0 to 31, then come flavour and method. These are the same fields
    // operator== compares, so equal keys hash alike.
    uint8_t bytes[34];
    memcpy(bytes, k.from.data(), 32);
    bytes[32] = k.flavor;
    bytes[33] = k.method;
    return size_t(siphash24g(bytes, sizeof(bytes)));
  }
};

struct cdm_diff_deleter {
  void operator()(cdm_diff_t *diff) const {
    // The record owns its handle, so erasing, replacing or clearing records releases it too.
    consensus_cache_entry_handle_free(diff->entry);
    delete diff;
  }
};

using cdm_diff_table_t =
    std::unordered_map<cdm_diff_key_t, std::unique_ptr<cdm_diff_t,
                                                       cdm_diff_deleter>,
                       cdm_diff_key_hash>;

cdm_diff_table_t &diff_table() {
  static cdm_diff_table_t table;
  return table;
}

cdm_diff_key_t key_of(int flavor, const consdiff_digest_t &from,
                      compress_method_t method) {
  return {from, uint8_t(flavor), uint8_t(method)};
}

cdm_diff_t *insert_in_progress(int flavor, const consdiff_digest_t &from,
                               const consdiff_digest_t &to,
                               compress_method_t method) {
  auto *diff = new cdm_diff_t{flavor, from, method, CDM_DIFF_IN_PROGRESS, to,
                              nullptr};
  // Any earlier record under this key is freed by the reset, which leaves pointers to it dangling.
  // The callers here insert only after a lookup found nothing.
  diff_table()[key_of(flavor, from, method)].reset(diff);
  return diff;
}

}  // namespace

cdm_diff_t *cdm_diff_ht_find(int flavor, const consdiff_digest_t &from,
                             compress_method_t method) {
  auto it = diff_table().find(key_of(flavor, from, method));
  return it == diff_table().end() ? nullptr : it->second.get();
}

void cdm_diff_ht_set_status(int flavor, const consdiff_digest_t &from,
                            const consdiff_digest_t &to,
                            compress_method_t method,
                            cdm_diff_status_t status,
                            consensus_cache_entry_handle_t *handle) {
  if (status == CDM_DIFF_PRESENT)
    (void)BUG(handle == nullptr);
  cdm_diff_t *diff = cdm_diff_ht_find(flavor, from, method);
  // With no record, as after a purge, one is made for this target and then updated below like any
  // other.
  if (!diff)
    diff = insert_in_progress(flavor, from, to, method);
  if (diff->target_sha3 != to) {
    // A diff to an older target: its record was replaced meanwhile.
    consensus_cache_entry_handle_free(handle);
    return;
  }
  (void)BUG(diff->cdm_diff_status != CDM_DIFF_IN_PROGRESS);
  diff->cdm_diff_status = status;
  // The handle belongs to this function from the call on: it replaces the old one here, or was
  // freed above on a target mismatch.
  consensus_cache_entry_handle_free(diff->entry);
  diff->entry = handle;
}

bool cdm_diff_ht_check_and_note_pending(int flavor,
                                        const consdiff_digest_t &from,
                                        const consdiff_digest_t &to) {
  bool pending = false;
  for (compress_method_t method : compress_diffs_with) {
    const cdm_diff_t *diff = cdm_diff_ht_find(flavor, from, method);
    // An error record counts as pending too, and the target is not compared. A failed diff is thus
    // reported as pending until its record is dropped.
    if (diff) {
      // The rescan only asks for diffs it has not stored.
      (void)BUG(diff->cdm_diff_status == CDM_DIFF_PRESENT);
      pending = true;
    } else {
      insert_in_progress(flavor, from, to, method);
    }
  }
  return pending;
}

void cdm_diff_ht_purge(int flavor, const consdiff_digest_t &target) {
  cdm_diff_table_t &table = diff_table();
  for (auto it = table.begin(); it != table.end();) {
    const cdm_diff_t *diff = it->second.get();
    // Records towards an older target go whatever their status, or an
    // old error or unfinished job would block the diff to the new one.
    bool drop = false;
    if (diff->flavor == flavor) {
      // A present diff is also dropped when its handle no longer leads to an entry, so that it can
      // be made again. In-progress and error records for the current target stay.
      drop = diff->target_sha3 != target ||
             (diff->cdm_diff_status == CDM_DIFF_PRESENT &&
              (BUG(diff->entry == nullptr) ||
               !consensus_cache_entry_handle_get(diff->entry)));
    }
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
    it = drop ? table.erase(it) : std::next(it);
  }
}

void cdm_diff_ht_clear(void) { diff_table().clear(); }
