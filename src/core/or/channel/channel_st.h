// The channel and channel-listener records. A transport embeds channel_t
// as the first member of its own record and fills the operation slots;
// the channel module (core/or/channel/channel.h) owns the records once they are
// registered. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/or/channel/channel.h"
#include "lib/container/ht.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/log/ratelim.h"
#include "lib/net/address.h"
#include "lib/time/compat_time.h"

struct circuitmux_t;
struct entry_guard_handle_t;
struct packed_cell_t;
struct smartlist_t;
struct var_cell_t;
struct vek_timer_t;

// How much a channel is used, for link padding.
enum channel_usage_info_t : uint32_t {
  CHANNEL_USED_NOT_USED_FOR_FULL_CIRCS = 0,
  CHANNEL_USED_FOR_FULL_CIRCS = 1,
  CHANNEL_USED_FOR_USER_TRAFFIC = 2,
};

// Where the scheduler keeps a channel.
enum channel_scheduler_state_t : uint32_t {
  SCHED_CHAN_IDLE = 0,
  SCHED_CHAN_WAITING_FOR_CELLS = 1,
  SCHED_CHAN_WAITING_TO_WRITE = 2,
  SCHED_CHAN_PENDING = 3,
};

struct channel_t {
  uint32_t magic;  // the transport's type tag
  ht_entry<channel_t> gidmap_node;
  handle_head_t<channel_t> *handle_head;  // owned; null until a handle
  channel_state_t state;
  uint64_t global_identifier;  // process-unique id, never 0
  unsigned registered : 1;
  unsigned has_been_open : 1;
  unsigned padding_negotiated : 1;
  unsigned pending_padding_callback : 1;
  unsigned is_canonical_to_peer : 1;
  channel_usage_info_t channel_usage;
  monotime_coarse_t next_padding_time;  // zero: no padding scheduled
  vek_timer_t *padding_timer;           // owned; may be null
  channel_handle_t *padding_timer_handle;  // owned; given to that timer
  vek_addr_t addr_according_to_peer;  // our address, as the peer saw it
  uint16_t padding_timeout_low_ms;
  uint16_t padding_timeout_high_ms;
  channel_close_reason_t reason_for_closing;
  channel_scheduler_state_t scheduler_state;
  int sched_heap_idx;  // -1 when not in the scheduler's heap
  time_t timestamp_created;
  time_t timestamp_active;
  monotime_coarse_t timestamp_xfer;  // last cell received or written

  // Transport operations. Required ones must be set before they are
  // called; results as written beside each.
  void (*free_fn)(channel_t *);  // optional; just before the memory goes
  void (*close)(channel_t *);    // required
  const char *(*describe_transport)(channel_t *);
  void (*dumpstats)(channel_t *, int severity);  // optional
  channel_cell_handler_fn_ptr cell_handler;  // set by the upper layer
  double (*get_overhead_estimate)(channel_t *);
  // 1 with the address in the output, 0 when unknown.
  int (*get_remote_addr)(const channel_t *, vek_addr_t *);
  // < 0 when there is none; else a new text the caller frees.
  int (*get_transport_name)(channel_t *, char **);
  const char *(*describe_peer)(const channel_t *);  // valid until next call
  int (*has_queued_writes)(channel_t *);
  int (*is_canonical)(channel_t *);
  int (*matches_extend_info)(channel_t *, extend_info_t *);
  int (*matches_target)(channel_t *, const vek_addr_t *);
  size_t (*num_bytes_queued)(channel_t *);
  int (*num_cells_writeable)(channel_t *);
  int (*write_cell)(channel_t *, cell_t *);                // < 0 failure
  int (*write_packed_cell)(channel_t *, packed_cell_t *);  // < 0 failure
  int (*write_var_cell)(channel_t *, var_cell_t *);

  char identity_digest[DIGEST_LEN];  // peer's RSA identity; zero: unknown
  ed25519_public_key_t ed25519_identity;  // zero: unknown
  // The other channels with the same identity digest, newest first.
  struct {
    channel_t *next;
    channel_t **prevp;  // the link that points at this channel
  } next_with_same_id;
  circuitmux_t *cmux;  // owned; the circuit multiplexer
  unsigned circ_id_type : 2;  // circ_id_type_t
  unsigned wide_circ_ids : 1;  // 4-byte circuit ids (else 2)
  uint32_t num_n_circuits;  // circuits whose next hop is this channel
  uint32_t num_p_circuits;  // circuits whose previous hop is this channel
  unsigned is_bad_for_new_circs : 1;  // never cleared once set
  unsigned is_client : 1;
  unsigned is_incoming : 1;
  entry_guard_handle_t *guard_handle;  // owned; may be null
  unsigned is_local : 1;
  ratelim_t last_warned_circ_ids_exhausted;
  time_t timestamp_client;
  time_t timestamp_recv;
  time_t timestamp_xmit;
  time_t timestamp_last_had_circuits;
  uint64_t dirreq_id;  // tunnelled directory request; 0 = none
  uint64_t n_cells_recved;
  uint64_t n_bytes_recved;  // wire size, 512 or 514 a cell
  uint64_t n_cells_xmitted;
  uint64_t n_bytes_xmitted;
  uint64_t n_first_hops_completed;
};

struct channel_listener_t {
  channel_listener_state_t state;
  uint64_t global_identifier;  // from the same counter as channels
  unsigned registered : 1;
  channel_listener_close_reason_t reason_for_closing;
  time_t timestamp_created;
  time_t timestamp_active;
  void (*free_fn)(channel_listener_t *);  // optional
  void (*close)(channel_listener_t *);    // required
  const char *(*describe_transport)(channel_listener_t *);  // required
  void (*dumpstats)(channel_listener_t *, int severity);    // optional
  channel_listener_fn_ptr listener;  // takes new incoming channels
  smartlist_t *incoming_list;  // owned list of waiting channels; may be null
  time_t timestamp_accepted;
  uint64_t n_accepted;
};
