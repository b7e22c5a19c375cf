// The directory's descriptor cache and the byte count both descriptor
// caches share. Directory entries keep the uploaded text and its decoded
// outer layer, keyed by the blinded key.
#include "feature/hs/hs_cache.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "app/config/config.h"
#include "feature/hs/hs_cache_internal.h"
#include "feature/hs/hs_ident.h"
#include "feature/stats/rephist.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Keeps uploaded descriptors in a map by blinded key and prunes them by age or by download count.
// A store decodes the text, prunes if the caches are too large, replaces an older revision and
// adds the entry's size to the shared byte total. Entries leave the map before they are freed,
// because the key lies inside the entry's own decoded data. Expiry, replacement and pruning take
// the size off the total again through dir_entry_drop, whereas freeing the whole cache resets the
// total in one step.
struct hs_cache_dir_descriptor_t {
  const uint8_t *key;  // the blinded key, inside plaintext_data
  time_t created_ts;
  hs_desc_plaintext_data_t *plaintext_data;
  char *encoded_desc;
  uint64_t n_downloaded;
};

digest256map_t *hs_cache_v3_dir;
size_t hs_cache_total_allocation;

// Used for both adding and subtracting, so whatever it measures must not change while the entry is
// in the map; otherwise the shared total would drift.
size_t dir_entry_size(const hs_cache_dir_descriptor_t *entry) {
  return hs_desc_plaintext_obj_size(entry->plaintext_data) +
         strlen(entry->encoded_desc) + sizeof(*entry);
}

void dir_entry_free(hs_cache_dir_descriptor_t *entry) {
  if (!entry)
    return;
  hs_desc_plaintext_data_free(entry->plaintext_data);
  vek_free(entry->encoded_desc);
  vek_free(entry);
}

// Gives dir_entry_free the signature the map needs for freeing its values. It leaves the byte
// total alone.
void dir_entry_free_void(void *p) {
  dir_entry_free(static_cast<hs_cache_dir_descriptor_t *>(p));
}

// Frees ENTRY after the caller took it out of the map, with its bytes.
void dir_entry_drop(hs_cache_dir_descriptor_t *entry) {
  // The size has to be taken first, as it reads the data that is freed next.
  hs_cache_decrement_allocation(dir_entry_size(entry));
  dir_entry_free(entry);
}

// Returns a static buffer that the next call overwrites, so use the text at once and only once per
// log line.
const char *key_b64(const uint8_t *key) {
  static char buf[ED25519_BASE64_LEN + 1];
  ed25519_public_key_t pk;
  memcpy(pk.pubkey, key, sizeof(pk.pubkey));
  ed25519_public_to_base64(buf, &pk);
  return buf;
}

// Prunes before a store when the caches are over a non-zero limit.
void prune_before_store(void) {
  const size_t limit = hs_cache_get_max_bytes();
  const size_t total = hs_cache_get_total_allocation();
  if (limit == 0 || total <= limit)
    return;
  constexpr size_t kHeadroom = 50000000;
  // Aims 50,000,000 bytes below the limit so that the next uploads don't each prune again. Limit
  // 200,000,000 and total 210,000,000 ask for 60,000,000; a limit no larger than the headroom asks
  // for half the total instead.
  const size_t want = limit <= kHeadroom ? total / 2
                                         : total - (limit - kHeadroom);
  const size_t freed = want ? hs_cache_handle_oom(want) : 0;
  static ratelim_t limit_log = ratelim_init(600);
  log_fn_ratelim(&limit_log, LOG_NOTICE, LD_REND,
                 "HSDir cache exceeded limit (%zu > %zu bytes). Pruned %zu "
                 "bytes during an HS descriptor upload.",
                 total, limit, freed);
}

}  // namespace

void hs_cache_dir_init(void) {
  vek_assert(!hs_cache_v3_dir);
  hs_cache_v3_dir = digest256map_new();
}

void hs_cache_dir_free_all(void) {
  digest256map_free(hs_cache_v3_dir, dir_entry_free_void);
}

void hs_cache_init(void) {
  hs_cache_dir_init();
  hs_cache_client_init();
}

void hs_cache_free_all(void) {
  hs_cache_dir_free_all();
  hs_cache_client_free_all();
  // Freeing the maps doesn't count the directory's entries down, so the total is cleared here.
  hs_cache_total_allocation = 0;
}

int hs_cache_store_as_dir(const char *desc_str) {
  vek_assert(desc_str && hs_cache_v3_dir);
  auto *entry = static_cast<hs_cache_dir_descriptor_t *>(
      vek_malloc_zero(sizeof(hs_cache_dir_descriptor_t)));
  entry->plaintext_data = static_cast<hs_desc_plaintext_data_t *>(
      vek_malloc_zero(sizeof(hs_desc_plaintext_data_t)));
  if (hs_desc_decode_plaintext(desc_str, entry->plaintext_data) !=
      HS_DESC_DECODE_OK) {
    log_debug(LD_DIR, "Unable to decode descriptor. Rejecting.");
    dir_entry_free(entry);
    return -1;
  }
  // Points into the decoded data instead of copying, so the key lives exactly as long as
  // plaintext_data.
  entry->key = entry->plaintext_data->blinded_pubkey.pubkey;
  entry->created_ts = approx_time();
  entry->encoded_desc = vek_strdup(desc_str);

  // Must come before the lookup: pruning may free the very entry that cached would point to. The
  // new entry is not in the map yet and can't be pruned itself.
  prune_before_store();

  auto *cached = static_cast<hs_cache_dir_descriptor_t *>(
      digest256map_get(hs_cache_v3_dir, entry->key));
  if (cached) {
    const uint64_t have = cached->plaintext_data->revision_counter;
    const uint64_t got = entry->plaintext_data->revision_counter;
    // An equal counter is refused too: with 7 in the cache, 7 is rejected and 8 replaces it.
    if (have >= got) {
      log_info(LD_REND,
               "Descriptor revision counter in our cache is greater or equal "
               "than the one we received (%d/%d). Rejecting!",
               int(have), int(got));
      dir_entry_free(entry);
      return -1;
    }
    // The count carries over, or a popular descriptor would look unused after each update and be
    // pruned first.
    entry->n_downloaded = cached->n_downloaded;
    // Removed before it is freed, since the key passed here is memory of the cached entry.
    digest256map_remove(hs_cache_v3_dir, cached->key);
    dir_entry_drop(cached);
  }
  digest256map_set(hs_cache_v3_dir, entry->key, entry);
  hs_cache_increment_allocation(dir_entry_size(entry));
  if (get_options()->HiddenServiceStatistics_)
    rep_hist_hsdir_stored_maybe_new_v3_onion(entry->key);
  return 0;
}

int hs_cache_lookup_as_dir(uint32_t version, const char *query,
                           const char **desc_out) {
  vek_assert(version == HS_VERSION_THREE);
  vek_assert(query && hs_cache_v3_dir);
  ed25519_public_key_t key;
  // The length is tested first so that only a string of the exact key length reaches the decoder.
  if (strlen(query) != ED25519_BASE64_LEN ||
      ed25519_public_from_base64(&key, query) < 0) {
    log_info(LD_REND, "Unable to decode the v3 HSDir query %s.",
             escaped(query));
    return -1;
  }
  auto *entry = static_cast<const hs_cache_dir_descriptor_t *>(
      digest256map_get(hs_cache_v3_dir, key.pubkey));
  if (!entry)
    return 0;
  // Hands out the entry's own text, which a later store, clean or prune may free.
  if (desc_out)
    *desc_out = entry->encoded_desc;
  return 1;
}

void hs_cache_mark_dowloaded_as_dir(const hs_ident_dir_conn_t *ident) {
  vek_assert(ident);
  // A missing cache is tolerated here, unlike in store and lookup, where it is fatal.
  if (!hs_cache_v3_dir)
    return;
  auto *entry = static_cast<hs_cache_dir_descriptor_t *>(
      digest256map_get(hs_cache_v3_dir, ident->blinded_pk.pubkey));
  if (entry)
    ++entry->n_downloaded;
}

void hs_cache_clean_as_dir(time_t now) {
  hs_digest256map_take_if(hs_cache_v3_dir, [now](void *val) {
    auto *entry = static_cast<hs_cache_dir_descriptor_t *>(val);
    // An entry goes at the exact second its lifetime ends: created at 1000 with a lifetime of
    // 10800, it stays at 11799 and is removed at 11800.
    if (entry->created_ts > now - time_t(entry->plaintext_data->lifetime_sec))
      return false;
    log_info(LD_REND, "Removing v3 descriptor '%s' from HSDir cache",
             key_b64(entry->key));
    // The callback frees the entry itself and returns true to have it taken out of the map.
    dir_entry_drop(entry);
    return true;
  });
}

size_t hs_cache_handle_oom(size_t min_remove_bytes) {
  vek_assert(min_remove_bytes != 0);
  if (!hs_cache_v3_dir)
    return 0;
  size_t removed = 0;
  uint64_t target = 0;
  // Each round removes entries downloaded at most target times and notes the lowest count above
  // that. Counts of 0, 3, 3 and 7 give rounds with targets 0, 3 and 7, skipping the values
  // between.
  for (;;) {
    // Can't wrap around, because the loop ends as soon as removed reaches min_remove_bytes.
    const size_t wanted = min_remove_bytes - removed;
    log_info(LD_REND,
             "Cleaning HS cache for downloaded target of %lu. Maximum bytes "
             "to removed: %zu",
             static_cast<unsigned long>(target), wanted);
    size_t pass = 0;
    bool larger = false;
    uint64_t next_target = std::numeric_limits<uint64_t>::max();
    hs_digest256map_take_if(hs_cache_v3_dir, [&](void *val) {
      auto *entry = static_cast<hs_cache_dir_descriptor_t *>(val);
      if (entry->n_downloaded > target) {
        larger = true;
        next_target = std::min(next_target, entry->n_downloaded);
        return false;
      }
      // Enough is freed in this round, so further entries stay even when their count qualifies.
      // The last one removed may overshoot the request.
      if (pass >= wanted)
        return false;
      const size_t size = dir_entry_size(entry);
      log_info(LD_REND,
               "Removing v3 descriptor '%s' from HSDir cache. Downloaded %lu "
               "times and size of %zu bytes",
               key_b64(entry->key),
               static_cast<unsigned long>(entry->n_downloaded), size);
      dir_entry_drop(entry);
      pass += size;
      return true;
    });
    removed += pass;
    // A round that frees nothing and sees no higher count means the cache is empty, so the result
    // may be less than was asked for.
    if ((pass == 0 && !larger) || removed >= min_remove_bytes)
      break;
    if (larger)
      target = next_target;
  }
  return removed;
}

size_t hs_cache_get_max_bytes(void) {
  const or_options_t *options = get_options();
  if (options->MaxHSDirCacheBytes)
    return size_t(options->MaxHSDirCacheBytes);
  // With MaxMemInQueues_ at 1,000,000,000 this allows 200,000,000 bytes.
  return size_t(options->MaxMemInQueues_ / 5);
}

size_t hs_cache_get_total_allocation(void) { return hs_cache_total_allocation; }

void hs_cache_increment_allocation(size_t n) {
  // Compares against the room left, because adding first could wrap around and hide the overflow.
  if (hs_cache_total_allocation <= SIZE_MAX - n) {
    hs_cache_total_allocation += n;
    return;
  }
  hs_cache_total_allocation = SIZE_MAX;
  static bool warned = false;
  if (!warned) {
    warned = true;
    log_warn(LD_BUG, "Overflow in hs_cache_increment_allocation");
  }
}

void hs_cache_decrement_allocation(size_t n) {
  if (n <= hs_cache_total_allocation) {
    hs_cache_total_allocation -= n;
    return;
  }
  // Stops at 0, since wrapping to a huge total would make the next store prune the cache.
  hs_cache_total_allocation = 0;
  static bool warned = false;
  if (!warned) {
    warned = true;
    log_warn(LD_BUG, "Underflow in hs_cache_decrement_allocation");
  }
}
