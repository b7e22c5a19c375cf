// The client's descriptor cache, keyed by service identity key, and its
// record of failed introduction points. An entry is usable while the live
// consensus was valid after a time before the end of the time period the
// entry was stored in.
#include <cstring>

#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_cache_internal.h"
#include "feature/hs/hs_client.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "lib/container/map.h"
#include "lib/ctime/di_ops.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"

namespace {

// One stored descriptor. The encoded text stays beside the decoded form so that a locked entry can
// be decoded again once client authorization changes.
struct hs_cache_client_descriptor_t {
  ed25519_public_key_t key;
  time_t expiration_ts;
  hs_descriptor_t *desc;  // null while locked by client authorization
  char *encoded_desc;
};

// Owns its entries. Each entry repeats its map key, so removal and logging need only the entry.
digest256map_t *hs_cache_v3_client;
// Owns the inner maps, which own the states.
digest256map_t *hs_cache_client_intro_state;  // service -> (auth -> state)

// Bytes charged to the allocation counter for ENTRY. The result depends on whether desc is set, so
// changing desc on a stored entry must adjust the counter too, or drop_client_entry subtracts a
// different amount than was added.
size_t client_entry_size(const hs_cache_client_descriptor_t *entry) {
  return sizeof(*entry) + strlen(entry->encoded_desc) +
         (entry->desc ? hs_desc_obj_size(entry->desc) : 0);
}

// Accepts null, but a non-null ENTRY must have encoded_desc set, because strlen runs on it.
// Neither the map nor the allocation counter is touched.
void client_entry_free(hs_cache_client_descriptor_t *entry) {
  if (!entry)
    return;
  hs_descriptor_free(entry->desc);
  memwipe(&entry->key, 0, sizeof(entry->key));
  memwipe(entry->encoded_desc, 0, strlen(entry->encoded_desc));
  vek_free(entry->encoded_desc);
  vek_free(entry);
}

void client_entry_free_void(void *p) {
  client_entry_free(static_cast<hs_cache_client_descriptor_t *>(p));
}

void intro_state_map_free_void(void *p) {
  auto *map = static_cast<digest256map_t *>(p);
  digest256map_free(map, vek_free_);
}

// Without a reasonably live consensus no entry is usable. The bound is exclusive: with
// expiration_ts 7200, a consensus valid after 7199 keeps the entry and one valid after 7200 does
// not. The clock only helps to pick the consensus.
bool entry_is_usable(const hs_cache_client_descriptor_t *entry) {
  const networkstatus_t *ns = networkstatus_get_reasonably_live_consensus(
      approx_time(), usable_consensus_flavor());
  return ns && ns->valid_after < entry->expiration_ts;
}

// Hides stale entries but leaves them in the map, so null does not mean that the slot is empty.
hs_cache_client_descriptor_t *lookup_usable(const ed25519_public_key_t *key) {
  vek_assert(key);
  if (!hs_cache_v3_client)
    return nullptr;
  auto *entry = static_cast<hs_cache_client_descriptor_t *>(
      digest256map_get(hs_cache_v3_client, key->pubkey));
  return entry && entry_is_usable(entry) ? entry : nullptr;
}

// Frees ENTRY, already out of the map, and subtracts its bytes.
void drop_client_entry(hs_cache_client_descriptor_t *entry) {
  // The size is read from the entry, so this has to come before the free.
  hs_cache_decrement_allocation(client_entry_size(entry));
  client_entry_free(entry);
}

// Takes ENTRY out of the map, closes its intro circuits when asked, and
// frees it with its bytes.
void remove_client_entry(hs_cache_client_descriptor_t *entry,
                         bool close_circuits) {
  // The map lookup needs entry->key and the circuit closing needs entry->desc, so both happen
  // before the entry is freed.
  digest256map_remove(hs_cache_v3_client, entry->key.pubkey);
  if (close_circuits && entry->desc)
    hs_client_close_intro_circuits_from_desc(entry->desc);
  drop_client_entry(entry);
}

// Finds the failure record of AUTH_KEY under SERVICE_PK. With CREATE, a missing inner map and a
// zeroed record are added on the way; without it, a miss changes nothing. A zero key or a missing
// outer map gives null even with CREATE, so callers must check.
hs_cache_intro_state_t *intro_state_lookup(
    const ed25519_public_key_t *service_pk,
    const ed25519_public_key_t *auth_key, bool create) {
  vek_assert(service_pk && auth_key);
  if (BUG(ed25519_public_key_is_zero(service_pk)) ||
      BUG(ed25519_public_key_is_zero(auth_key)) ||
      !hs_cache_client_intro_state)
    return nullptr;
  auto *per_service = static_cast<digest256map_t *>(
      digest256map_get(hs_cache_client_intro_state, service_pk->pubkey));
  if (!per_service) {
    if (!create)
      return nullptr;
    per_service = digest256map_new();
    digest256map_set(hs_cache_client_intro_state, service_pk->pubkey,
                     per_service);
  }
  auto *state = static_cast<hs_cache_intro_state_t *>(
      digest256map_get(per_service, auth_key->pubkey));
  if (!state && create) {
    state = static_cast<hs_cache_intro_state_t *>(
        vek_malloc_zero(sizeof(hs_cache_intro_state_t)));
    // Set only on creation: later failures of the same point do not prolong the record's life.
    state->created_ts = approx_time();
    digest256map_set(per_service, auth_key->pubkey, state);
  }
  return state;
}

}  // namespace

void hs_cache_client_init(void) {
  vek_assert(!hs_cache_v3_client);
  vek_assert(!hs_cache_client_intro_state);
  hs_cache_v3_client = digest256map_new();
  hs_cache_client_intro_state = digest256map_new();
}

void hs_cache_client_free_all(void) {
  digest256map_free(hs_cache_v3_client, client_entry_free_void);
  digest256map_free(hs_cache_client_intro_state, intro_state_map_free_void);
}

// Decodes DESC_STR, stores it under IDENTITY_PK and returns the decoding status. Text that fails
// only on client authorization is stored locked; other failures leave the cache unchanged.
// HS_DESC_DECODE_OK does not prove that the new text was stored, since a cached entry with a
// higher revision wins.
hs_desc_decode_status_t hs_cache_store_as_client(
    const char *desc_str, const ed25519_public_key_t *identity_pk) {
  vek_assert(desc_str && identity_pk && hs_cache_v3_client);
  hs_descriptor_t *desc = nullptr;
  const hs_desc_decode_status_t st =
      hs_client_decode_descriptor(desc_str, identity_pk, &desc);
  if (st == HS_DESC_DECODE_OK) {
    vek_assert(desc);
  } else if (st == HS_DESC_DECODE_NEED_CLIENT_AUTH ||
             st == HS_DESC_DECODE_BAD_CLIENT_AUTH) {
    if (BUG(desc)) {
      hs_descriptor_free(desc);
      return st;
    }
  } else {
    log_warn(LD_GENERAL, "HSDesc parsing failed!");
    log_debug(LD_GENERAL, "Failed to parse HSDesc: %s.", escaped(desc_str));
    return st;
  }

  auto *entry = static_cast<hs_cache_client_descriptor_t *>(
      vek_malloc_zero(sizeof(hs_cache_client_descriptor_t)));
  ed25519_pubkey_copy(&entry->key, identity_pk);
  entry->expiration_ts = hs_get_start_time_of_next_time_period(0);
  entry->desc = desc;
  entry->encoded_desc = vek_strdup(desc_str);

  // Revision counters can be compared only when both sides are decoded. Cached 7 against new 6
  // keeps the cached entry; 7 against 7, or a locked side, replaces it.
  if (hs_cache_client_descriptor_t *cached = lookup_usable(identity_pk)) {
    if (cached->desc && entry->desc &&
        cached->desc->plaintext_data.revision_counter >
            entry->desc->plaintext_data.revision_counter) {
      // Not yet charged to the allocation counter, so it is freed directly and not through
      // drop_client_entry.
      client_entry_free(entry);
      return st;
    }
    remove_client_entry(cached, cached->desc && entry->desc);
  }
  // Finds an entry only when lookup_usable hid a stale one. Overwriting the slot without this
  // would leave the old bytes counted.
  if (auto *stale = static_cast<hs_cache_client_descriptor_t *>(
          digest256map_get(hs_cache_v3_client, identity_pk->pubkey)))
    remove_client_entry(stale, false);
  digest256map_set(hs_cache_v3_client, entry->key.pubkey, entry);
  hs_cache_increment_allocation(client_entry_size(entry));
  return st;
}

// Null means either no usable entry or a locked one; hs_cache_lookup_encoded_as_client still
// returns the text in the second case. The result belongs to the cache and dies with its entry.
const hs_descriptor_t *hs_cache_lookup_as_client(
    const ed25519_public_key_t *key) {
  const hs_cache_client_descriptor_t *entry = lookup_usable(key);
  return entry ? entry->desc : nullptr;
}

const char *hs_cache_lookup_encoded_as_client(const ed25519_public_key_t *key) {
  const hs_cache_client_descriptor_t *entry = lookup_usable(key);
  return entry ? entry->encoded_desc : nullptr;
}

void hs_cache_remove_as_client(const ed25519_public_key_t *key) {
  hs_cache_client_descriptor_t *entry = lookup_usable(key);
  if (!entry)
    return;
  log_info(LD_REND, "Onion service v3 descriptor '%s' removed from client "
                    "cache",
           ed25519_fmt(key));
  remove_client_entry(entry, true);
}

// The argument is ignored, as entry_is_usable judges expiry by the consensus. With no reasonably
// live consensus, this empties the cache.
void hs_cache_clean_as_client(time_t) {
  hs_digest256map_take_if(hs_cache_v3_client, [](void *val) {
    auto *entry = static_cast<hs_cache_client_descriptor_t *>(val);
    if (entry_is_usable(entry))
      return false;
    log_info(LD_REND, "Removing hidden service v3 descriptor '%s' from "
                      "client cache",
             ed25519_fmt(&entry->key));
    // The walker unlinks the entry itself, so remove_client_entry, which would also change the
    // map, is not used here.
    if (entry->desc)
      hs_client_close_intro_circuits_from_desc(entry->desc);
    drop_client_entry(entry);
    return true;
  });
}

// Drops entries whatever their age and, unlike the cleaning pass, closes no introduction circuits.
void hs_cache_purge_as_client(void) {
  hs_digest256map_take_if(hs_cache_v3_client, [](void *val) {
    drop_client_entry(static_cast<hs_cache_client_descriptor_t *>(val));
    return true;
  });
  log_info(LD_REND, "Hidden service client descriptor cache purged.");
}

// Retries a locked entry with the client keys now available. True only if this call unlocked it;
// text that still fails to decode stays cached and locked.
bool hs_cache_client_new_auth_parse(const ed25519_public_key_t *service_pk) {
  hs_cache_client_descriptor_t *entry = lookup_usable(service_pk);
  if (!entry || entry->desc)
    return false;
  hs_descriptor_t *desc = nullptr;
  if (hs_client_decode_descriptor(entry->encoded_desc, service_pk, &desc) !=
      HS_DESC_DECODE_OK)
    return false;
  entry->desc = desc;
  // The entry was charged without desc when stored, so only that part is added.
  hs_cache_increment_allocation(hs_desc_obj_size(desc));
  return true;
}

// Failures accumulate in one record: the two flags stay set and unreachable_count grows until the
// record ages out or is purged.
void hs_cache_client_intro_state_note(const ed25519_public_key_t *service_pk,
                                      const ed25519_public_key_t *auth_key,
                                      rend_intro_point_failure_t failure) {
  hs_cache_intro_state_t *state =
      intro_state_lookup(service_pk, auth_key, true);
  if (!state)
    return;
  switch (failure) {
    case INTRO_POINT_FAILURE_GENERIC:
      state->error = 1;
      break;
    case INTRO_POINT_FAILURE_TIMEOUT:
      state->timed_out = 1;
      break;
    case INTRO_POINT_FAILURE_UNREACHABLE:
      ++state->unreachable_count;
      break;
    default:
      (void)BUG(true);
      break;
  }
}

const hs_cache_intro_state_t *hs_cache_client_intro_state_find(
    const ed25519_public_key_t *service_pk,
    const ed25519_public_key_t *auth_key) {
  return intro_state_lookup(service_pk, auth_key, false);
}

void hs_cache_client_intro_state_clean(time_t now) {
  hs_digest256map_take_if(hs_cache_client_intro_state, [now](void *val) {
    auto *per_service = static_cast<digest256map_t *>(val);
    hs_digest256map_take_if(per_service, [now](void *v) {
      auto *state = static_cast<hs_cache_intro_state_t *>(v);
      // A record exactly at the maximum age goes: with a maximum of 120 and now at 1000, one
      // created at 880 is freed and one created at 881 stays.
      if (state->created_ts > now - HS_CACHE_INTRO_STATE_MAX_AGE)
        return false;
      vek_free(state);
      return true;
    });
    // The inner map goes with its last record, so that services do not leave empty maps behind.
    if (!digest256map_isempty(per_service))
      return false;
    digest256map_free(per_service, vek_free_);
    return true;
  });
}

void hs_cache_client_intro_state_purge(void) {
  digest256map_free(hs_cache_client_intro_state, intro_state_map_free_void);
  // A fresh map is needed because intro_state_lookup records nothing while the outer map is null.
  hs_cache_client_intro_state = digest256map_new();
  log_info(LD_REND,
           "Hidden service client introduction point state cache purged.");
}
