// Inside the channel module: the process-wide registries of channels and
// listeners (three lists each, the global-id map and the identity map).
// Not for callers outside core/or/channel*.cc. Main thread only.
#pragma once

#include <cstdint>
#include <functional>

#include "core/or/channel/channel.h"

struct smartlist_t;

// The three lists of each kind: every registered object is in ALL and in
// exactly one of ACTIVE (live states) and FINISHED (CLOSED or ERROR).
enum channel_list_kind_t { CHANNEL_LIST_ALL, CHANNEL_LIST_ACTIVE,
                           CHANNEL_LIST_FINISHED };

// The list of KIND, created on first use.
smartlist_t *channel_list(channel_list_kind_t kind);
smartlist_t *channel_listener_list(channel_list_kind_t kind);
// The number of objects on the list of KIND (0 before it exists).
int channel_list_len(channel_list_kind_t kind);
int channel_listener_list_len(channel_list_kind_t kind);

// The next global id; channels and listeners share the counter.
uint64_t channel_next_global_id(void);

// Files CHAN at the head of its digest's list (newest first) / unfiles it.
void channel_add_to_digest_map(channel_t *chan);
void channel_remove_from_digest_map(channel_t *chan);

// Calls FN with each identity-map entry's digest and the head of its
// channel list (newest first), in table order. FN must not file or unfile
// any channel.
void channel_idmap_foreach(
    const std::function<void(const char *digest, channel_t *list)> &fn);

// A registered CHAN moved FROM -> TO: moves it between the lists and
// files or unfiles it in the identity map.
void channel_registry_note_state_change(channel_t *chan, channel_state_t from,
                                        channel_state_t to);
void channel_listener_registry_note_state_change(
    channel_listener_t *listener, channel_listener_state_t from,
    channel_listener_state_t to);

// Shutdown: frees every channel (listener) of LIST, which is one of the
// registry's lists; FORCE frees whatever the state.
void channel_free_list(smartlist_t *list, bool force);
void channel_listener_free_list(smartlist_t *list, bool force);

// Frees the lists and the maps' bucket arrays (exit; all must be empty of
// registered objects by then).
void channel_registry_free_all(void);
