// The registries: lists of channels and listeners by state, the map from
// global id to channel and the identity map, whose per-digest lists run
// newest first.
#include "core/or/channel/channel_registry.h"

#include <cstring>

#include "core/mainloop/mainloop.h"
#include "core/or/channel/channel_st.h"
#include "ext/siphash/siphash.h"
#include "lib/container/ht.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"

namespace {

// Indexed by channel_list_kind_t. A registered channel is on the ALL list and on exactly one of
// ACTIVE and FINISHED, chosen by its state.
smartlist_t *channel_lists[3];
smartlist_t *listener_lists[3];
uint64_t n_channels_allocated = 0;

smartlist_t *list_of(smartlist_t **lists, channel_list_kind_t kind) {
  // Lists are created on first use, so there is no setup step, and asking for one again after
  // shutdown would allocate it anew.
  if (!lists[kind]) lists[kind] = smartlist_new();
  return lists[kind];
}

uint32_t gid_hash(const channel_t *chan) {
  // Only the low 32 bits are hashed. Ids that differ by a multiple of 2^32 collide, which gid_eq
  // settles by comparing the full value.
  return uint32_t(chan->global_identifier);
}
bool gid_eq(const channel_t *a, const channel_t *b) {
  return a->global_identifier == b->global_identifier;
}
using channel_gid_map_impl =
    ht_impl<channel_t, &channel_t::gidmap_node, gid_hash, gid_eq>;
ht_head<channel_t> channel_gid_map;

}  // namespace

// One identity digest and its channels, newest first.
struct channel_idmap_entry_t {
  ht_entry<channel_idmap_entry_t> node;
  char digest[DIGEST_LEN];
  // Never null while the entry is in the map between calls: an entry is created together with its
  // first channel and removed with its last.
  channel_t *channel_list;  // head of the list through next_with_same_id
};

namespace {

uint32_t idmap_hash(const channel_idmap_entry_t *e) {
  // The digest comes from the peer, so a keyed hash is used to keep chosen digests from piling up
  // in one bucket.
  return uint32_t(siphash24g(e->digest, DIGEST_LEN));
}
bool idmap_eq(const channel_idmap_entry_t *a, const channel_idmap_entry_t *b) {
  return memcmp(a->digest, b->digest, DIGEST_LEN) == 0;
}
using channel_idmap = ht_impl<channel_idmap_entry_t,
                              &channel_idmap_entry_t::node, idmap_hash,
                              idmap_eq, 0.5>;
ht_head<channel_idmap_entry_t> channel_identity_map;

channel_idmap_entry_t probe_for(const char *digest) {
  // The lookup needs only the digest, so a zeroed entry on the stack serves as the key and is
  // never linked into the map.
  channel_idmap_entry_t probe{};
  memcpy(probe.digest, digest, DIGEST_LEN);
  return probe;
}

bool state_is_filable(channel_state_t state) {
  // CLOSING is in neither this group nor the finished one: such a channel stays on the active list
  // but can no longer be found by its peer's identity.
  return state == CHANNEL_STATE_OPENING || state == CHANNEL_STATE_OPEN ||
         state == CHANNEL_STATE_MAINT;
}

bool state_is_finished(channel_state_t state) {
  return state == CHANNEL_STATE_CLOSED || state == CHANNEL_STATE_ERROR;
}

bool digest_is_zero(const channel_t *chan) {
  return vek_digest_is_zero(chan->identity_digest);
}

// Whether CHAN is registered and in a state that belongs in the identity
// map.
bool is_filable(const channel_t *chan) {
  // Together with a digest that is not zero, this is the condition for being in the identity map.
  // Code that changes any of the three has to update the map as well.
  return chan->registered && state_is_filable(chan->state);
}

}  // namespace

smartlist_t *channel_list(channel_list_kind_t kind) {
  return list_of(channel_lists, kind);
}

smartlist_t *channel_listener_list(channel_list_kind_t kind) {
  return list_of(listener_lists, kind);
}

int channel_list_len(channel_list_kind_t kind) {
  // Reading the length does not create the list, so a check for work costs no allocation.
  return channel_lists[kind] ? smartlist_len(channel_lists[kind]) : 0;
}

int channel_listener_list_len(channel_list_kind_t kind) {
  return listener_lists[kind] ? smartlist_len(listener_lists[kind]) : 0;
}

// The increment comes first, so the first id is 1 and 0 stays free to mean that none was assigned.
uint64_t channel_next_global_id(void) { return ++n_channels_allocated; }

void channel_add_to_digest_map(channel_t *chan) {
  vek_assert(chan);
  vek_assert(state_is_filable(chan->state));
  // A zero digest stands for an unknown peer. Filing it would group unrelated channels under one
  // entry.
  vek_assert(!digest_is_zero(chan));
  const channel_idmap_entry_t probe = probe_for(chan->identity_digest);
  channel_idmap_entry_t *ent =
      channel_idmap::find_or_insert(&channel_identity_map, &probe, [&] {
        // This runs only if the digest has no entry yet. The zeroed memory gives the new entry an
        // empty channel list, which the linking below relies on.
        auto *e = static_cast<channel_idmap_entry_t *>(
            vek_malloc_zero(sizeof(channel_idmap_entry_t)));
        memcpy(e->digest, chan->identity_digest, DIGEST_LEN);
        return e;
      });
  // The channel goes in at the head. With B already listed, adding A gives A, B: A's next is B,
  // B's prevp points at A's next field, and the entry's head becomes A.
  chan->next_with_same_id.next = ent->channel_list;
  if (ent->channel_list)
    ent->channel_list->next_with_same_id.prevp = &chan->next_with_same_id.next;
  ent->channel_list = chan;
  // The head's prevp points at the entry's own field, so removal needs no special case for the
  // first channel.
  chan->next_with_same_id.prevp = &ent->channel_list;
  log_debug(LD_CHANNEL,
            "Added channel %p (global ID %lu) to identity map in state %s "
            "(%d) with digest %s",
            static_cast<void *>(chan),
            static_cast<unsigned long>(chan->global_identifier),
            channel_state_to_string(chan->state), int(chan->state),
            hex_str(chan->identity_digest, DIGEST_LEN));
}

void channel_remove_from_digest_map(channel_t *chan) {
  vek_assert(chan);
  // The digest must still be the one the channel was filed under, so callers remove first and
  // overwrite the digest afterwards.
  vek_assert(!digest_is_zero(chan));
  // prevp is the address of whichever pointer leads here. For the list A, B, C, removing B writes
  // C through it into A's next and then points C's prevp at that same field.
  if (chan->next_with_same_id.prevp) {
    *chan->next_with_same_id.prevp = chan->next_with_same_id.next;
    if (chan->next_with_same_id.next)
      chan->next_with_same_id.next->next_with_same_id.prevp =
          chan->next_with_same_id.prevp;
  }
  // Both links are reset so that a repeated removal skips the unlinking and the channel can be
  // filed again later.
  chan->next_with_same_id.next = nullptr;
  chan->next_with_same_id.prevp = nullptr;
  const channel_idmap_entry_t probe = probe_for(chan->identity_digest);
  channel_idmap_entry_t *ent = channel_idmap::find(&channel_identity_map,
                                                   &probe);
  if (!ent) {
    log_warn(LD_BUG,
             "Trying to remove channel %p (global ID %lu) with digest %s "
             "from identity map, but couldn't find any with that digest",
             static_cast<void *>(chan),
             static_cast<unsigned long>(chan->global_identifier),
             hex_str(chan->identity_digest, DIGEST_LEN));
    return;
  }
  // Removing the last channel also drops the entry, so the map does not grow with peers that are
  // gone. The entry leaves the map before its memory is freed.
  if (!ent->channel_list) {
    channel_idmap::remove(&channel_identity_map, ent);
    vek_free(ent);
  }
}

void channel_register(channel_t *chan) {
  vek_assert(chan);
  vek_assert(chan->global_identifier);
  // Registering twice is harmless: the second call returns before it could add duplicates to the
  // lists.
  if (chan->registered) return;
  log_debug(LD_CHANNEL,
            "Registering channel %p (ID %lu) in state %s (%d) with digest %s",
            static_cast<void *>(chan),
            static_cast<unsigned long>(chan->global_identifier),
            channel_state_to_string(chan->state), int(chan->state),
            hex_str(chan->identity_digest, DIGEST_LEN));
  smartlist_add(channel_list(CHANNEL_LIST_ALL), chan);
  // The global id must be unique, as a second channel with the same one would make lookups by id
  // ambiguous.
  vek_assert(!channel_gid_map_impl::find(&channel_gid_map, chan));
  channel_gid_map_impl::insert(&channel_gid_map, chan);
  if (!state_is_finished(chan->state)) {
    smartlist_add(channel_list(CHANNEL_LIST_ACTIVE), chan);
    // A closing channel is still active but must not be offered by identity lookups, so it is not
    // filed.
    if (chan->state != CHANNEL_STATE_CLOSING) {
      if (!digest_is_zero(chan)) {
        channel_add_to_digest_map(chan);
      } else {
        // The peer is not known yet. channel_set_identity_digest files the channel once a digest
        // is set.
        log_info(LD_CHANNEL,
                 "Channel %p (global ID %lu) in state %s (%d) registered "
                 "with no identity digest",
                 static_cast<void *>(chan),
                 static_cast<unsigned long>(chan->global_identifier),
                 channel_state_to_string(chan->state), int(chan->state));
      }
    }
  } else {
    smartlist_add(channel_list(CHANNEL_LIST_FINISHED), chan);
    // A channel that is already finished still has to be freed, so the cleanup is requested here
    // just as it is after a state change.
    mainloop_schedule_postloop_cleanup();
  }
  chan->registered = 1;
}

void channel_unregister(channel_t *chan) {
  vek_assert(chan);
  if (!chan->registered) return;
  // The list is derived from the present state, which works because each state change of a
  // registered channel moves it to the matching list.
  const channel_list_kind_t kind = state_is_finished(chan->state)
                                       ? CHANNEL_LIST_FINISHED
                                       : CHANNEL_LIST_ACTIVE;
  smartlist_remove_keeporder(channel_list(kind), chan);
  smartlist_remove_keeporder(channel_list(CHANNEL_LIST_ALL), chan);
  channel_t *filed = channel_gid_map_impl::remove(&channel_gid_map, chan);
  // Finding no channel under the id is tolerated, but finding a different one means that the map
  // is corrupt.
  vek_assert(!filed || filed == chan);
  chan->registered = 0;
  // The map removal does not look at the registered flag, so it may follow the clearing above.
  // Closing and finished channels are skipped because they left the map when they changed state.
  if (!digest_is_zero(chan) && state_is_filable(chan->state))
    channel_remove_from_digest_map(chan);
}

void channel_listener_register(channel_listener_t *listener) {
  vek_assert(listener);
  if (listener->registered) return;
  log_debug(LD_CHANNEL,
            "Registering channel listener %p (ID %lu) in state %s (%d)",
            static_cast<void *>(listener),
            static_cast<unsigned long>(listener->global_identifier),
            channel_listener_state_to_string(listener->state),
            int(listener->state));
  smartlist_add(channel_listener_list(CHANNEL_LIST_ALL), listener);
  const bool finished =
      listener->state == CHANNEL_LISTENER_STATE_CLOSED ||
      listener->state == CHANNEL_LISTENER_STATE_ERROR;
  smartlist_add(channel_listener_list(finished ? CHANNEL_LIST_FINISHED
                                               : CHANNEL_LIST_ACTIVE),
                listener);
  // Listeners share the cleanup event with channels, so either kind reaching a finished state
  // requests it.
  if (finished) mainloop_schedule_postloop_cleanup();
  listener->registered = 1;
}

void channel_listener_unregister(channel_listener_t *listener) {
  vek_assert(listener);
  if (!listener->registered) return;
  // As with channels, the state tells which list holds the listener, so it must not be changed
  // behind the registry's back.
  const bool finished =
      listener->state == CHANNEL_LISTENER_STATE_CLOSED ||
      listener->state == CHANNEL_LISTENER_STATE_ERROR;
  smartlist_remove_keeporder(channel_listener_list(finished ? CHANNEL_LIST_FINISHED
                                                  : CHANNEL_LIST_ACTIVE),
                   listener);
  smartlist_remove_keeporder(channel_listener_list(CHANNEL_LIST_ALL), listener);
  listener->registered = 0;
}

channel_t *channel_find_by_global_id(uint64_t global_identifier) {
  // A zeroed channel on the stack carries the id as the search key; the map's hash and comparison
  // read no other field.
  channel_t probe{};
  probe.global_identifier = global_identifier;
  return channel_gid_map_impl::find(&channel_gid_map, &probe);
}

channel_t *channel_find_by_remote_identity(const char *rsa_digest,
                                           const ed25519_public_key_t *ed_id) {
  vek_assert(rsa_digest);
  const channel_idmap_entry_t probe = probe_for(rsa_digest);
  const channel_idmap_entry_t *ent =
      channel_idmap::find(&channel_identity_map, &probe);
  // No entry means that no channel to this digest is filed. Channels that are closing or finished
  // are not found this way even before they are freed.
  if (!ent) return nullptr;
  for (channel_t *c = ent->channel_list; c; c = c->next_with_same_id.next) {
    // Since lists run newest first, this gives the newest match. Several channels may share the
    // RSA digest but differ in their Ed25519 key, so the first one is not necessarily right.
    if (channel_remote_identity_matches(c, rsa_digest, ed_id)) return c;
  }
  return nullptr;
}

channel_t *channel_next_with_rsa_identity(channel_t *chan) {
  vek_assert(chan);
  // Only the RSA digest is shared along this list. A caller that also cares about the Ed25519 key
  // must check each channel again, and must fetch the next one before freeing the present one.
  return chan->next_with_same_id.next;
}

int channel_remote_identity_matches(const channel_t *chan,
                                    const char *rsa_digest,
                                    const ed25519_public_key_t *ed_id) {
  if (BUG(!chan)) return 0;
  // A null digest places no condition on the RSA identity.
  if (rsa_digest &&
      memcmp(rsa_digest, chan->identity_digest, DIGEST_LEN) != 0)
    return 0;
  // A null or all-zero key means that the caller has no Ed25519 requirement. A real key, however,
  // does not match a channel whose own key is still unset.
  if (ed_id && !ed25519_public_key_is_zero(ed_id) &&
      !ed25519_pubkey_eq(ed_id, &chan->ed25519_identity))
    return 0;
  return 1;
}

void channel_set_identity_digest(channel_t *chan, const char *rsa_digest,
                                 const ed25519_public_key_t *ed_id) {
  vek_assert(chan);
  // Taken once, as neither registration nor state changes here; only the digest does.
  const bool filable = is_filable(chan);
  // The channel leaves its old entry while the old digest is still in place, because the entry is
  // looked up by it.
  if (filable && !digest_is_zero(chan)) channel_remove_from_digest_map(chan);
  if (rsa_digest)
    memcpy(chan->identity_digest, rsa_digest, DIGEST_LEN);
  else
    memset(chan->identity_digest, 0, DIGEST_LEN);
  if (ed_id)
    chan->ed25519_identity = *ed_id;
  else
    memset(&chan->ed25519_identity, 0, sizeof(chan->ed25519_identity));
  // Filing happens only after both identities are stored. Even an unchanged digest is removed and
  // added again, which moves the channel to the head of its list.
  if (filable && rsa_digest && !digest_is_zero(chan))
    channel_add_to_digest_map(chan);
}

void channel_clear_identity_digest(channel_t *chan) {
  vek_assert(chan);
  // As above, the map is updated before the digest is wiped, since afterwards the entry could no
  // longer be found.
  if (is_filable(chan) && !digest_is_zero(chan))
    channel_remove_from_digest_map(chan);
  memset(chan->identity_digest, 0, DIGEST_LEN);
}

void channel_clear_remote_end(channel_t *chan) {
  channel_clear_identity_digest(chan);
}

void channel_idmap_foreach(
    const std::function<void(const char *digest, channel_t *list)> &fn) {
  // The walk goes on from the current slot after each call, so fn must not add or remove channels
  // in the identity map: losing its last channel would free the entry being visited.
  for (channel_idmap_entry_t **p = channel_idmap::start(&channel_identity_map);
       p; p = channel_idmap::next(&channel_identity_map, p))
    fn((*p)->digest, (*p)->channel_list);
}

void channel_registry_note_state_change(channel_t *chan, channel_state_t from,
                                        channel_state_t to) {
  // An unregistered channel is on no list and in no map, so its state can change freely;
  // channel_register files it by whatever state it has then.
  if (!chan->registered) return;
  // The move happens once, on first reaching CLOSED or ERROR, and the cleanup is requested with
  // it. The channel is not freed here, so the caller that changed the state can still use it.
  if (state_is_finished(to) && from != CHANNEL_STATE_CLOSED) {
    smartlist_remove_keeporder(channel_list(CHANNEL_LIST_ACTIVE), chan);
    smartlist_add(channel_list(CHANNEL_LIST_FINISHED), chan);
    mainloop_schedule_postloop_cleanup();
  } else if (from == CHANNEL_STATE_CLOSED && to != CHANNEL_STATE_ERROR) {
    // A closed channel that comes back to life must leave the finished list, or the next cleanup
    // would try to free it.
    smartlist_remove_keeporder(channel_list(CHANNEL_LIST_FINISHED), chan);
    smartlist_add(channel_list(CHANNEL_LIST_ACTIVE), chan);
  }
  // The identity map needs no update for a channel without a digest, as it was never filed.
  if (digest_is_zero(chan)) return;
  const bool was_filed = state_is_filable(from);
  const bool condemned = !state_is_filable(to);
  // Going from OPEN to CLOSING removes the channel from the map, and the later step from CLOSING
  // to CLOSED changes nothing there, so it is removed only once.
  if (was_filed && condemned)
    channel_remove_from_digest_map(chan);
  else if ((from == CHANNEL_STATE_CLOSED || from == CHANNEL_STATE_CLOSING) &&
           state_is_filable(to))
    channel_add_to_digest_map(chan);
}

void channel_listener_registry_note_state_change(
    channel_listener_t *listener, channel_listener_state_t from,
    channel_listener_state_t to) {
  if (!listener->registered) return;
  const auto finished = [](channel_listener_state_t s) {
    return s == CHANNEL_LISTENER_STATE_CLOSED ||
           s == CHANNEL_LISTENER_STATE_ERROR;
  };
  // Same list moves as for channels, but with no map to keep: listeners have no peer identity and
  // are not filed by id.
  if (finished(to) && from != CHANNEL_LISTENER_STATE_CLOSED) {
    smartlist_remove_keeporder(channel_listener_list(CHANNEL_LIST_ACTIVE), listener);
    smartlist_add(channel_listener_list(CHANNEL_LIST_FINISHED), listener);
    mainloop_schedule_postloop_cleanup();
  } else if (from == CHANNEL_LISTENER_STATE_CLOSED &&
             to != CHANNEL_LISTENER_STATE_ERROR) {
    smartlist_remove_keeporder(channel_listener_list(CHANNEL_LIST_FINISHED), listener);
    smartlist_add(channel_listener_list(CHANNEL_LIST_ACTIVE), listener);
  }
}

void channel_registry_free_all(void) {
  // Only the lists themselves are freed here; the channels and listeners must have been freed
  // before.
  for (smartlist_t *&sl : channel_lists) smartlist_free(sl);
  for (smartlist_t *&sl : listener_lists) smartlist_free(sl);
  log_debug(LD_CHANNEL, "Freeing channel_identity_map");
  // Every channel was unregistered, so every entry is gone; free what a
  // fault may have left rather than leak it.
  for (channel_idmap_entry_t **p = channel_idmap::start(&channel_identity_map);
       p;) {
    channel_idmap_entry_t *ent = *p;
    // The step to the next entry also unlinks this one, so its memory may be released only
    // afterwards.
    p = channel_idmap::next_rmv(&channel_identity_map, p);
    vek_free(ent);
  }
  channel_idmap::HT_CLEAR(&channel_identity_map);
  log_debug(LD_CHANNEL, "Freeing channel_gid_map");
  // This map links nodes inside the channels themselves, so there are no separate entries to free,
  // only the table.
  channel_gid_map_impl::HT_CLEAR(&channel_gid_map);
}
