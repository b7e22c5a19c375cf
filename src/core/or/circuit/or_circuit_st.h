// A circuit passing through this relay: the base record followed by the
// previous hop, the exit streams and the circuit's relay crypto. Owned by
// the global circuit list. Main thread only.
#pragma once

#include <cstdint>

#include "core/crypto/relay_crypto.h"
#include "core/or/circuit/circuit_st.h"
#include "lib/evloop/token_bucket.h"

struct edge_connection_t;
struct onion_queue_entry_t;
struct workqueue_entry_t;

struct or_circuit_t {
  circuit_t base_;
  onion_queue_entry_t *onion_queue_entry;  // its pending CREATE; may be null
  // The worker job computing its handshake; while set, the memory must
  // outlive the circuit (the job's reply frees it).
  workqueue_entry_t *pending_cpu_job;
  uint32_t p_circ_id;  // id on p_chan
  cell_queue_t p_chan_cells;  // cells waiting for p_chan
  channel_t *p_chan;  // previous hop (toward the origin)
  edge_connection_t *n_streams;  // exit streams, linked by next_stream
  edge_connection_t *resolving_streams;  // exit streams awaiting DNS
  relay_crypto_t crypto;
  or_circuit_t *rend_splice;  // the spliced rendezvous partner; may be null
  char rend_circ_nonce[20];
  uint32_t unrecognized_cells_dropped;
  // Cell statistics: the cells that left its queues and their total time
  // in them, in milliseconds.
  uint32_t processed_cells;
  uint64_t total_cell_waiting_time;
  unsigned relay_early_left : 4;  // RELAY_EARLY cells still accepted
  unsigned used_create_fast : 1;  // created by CREATE_FAST
  // A version-0 SENDME was taken because the circuit used CREATE_FAST.
  unsigned legacy_sendme_accepted : 1;
  // A rendezvous circuit counted by the onion-service statistics.
  unsigned counts_for_hs_stats : 1;
  uint8_t relay_cell_format;  // 0 classic, 1 tagged
  // DoS buckets of BEGIN/RESOLVE and of BEGIN_DIR requests (dos.h).
  token_bucket_ctr_t stream_bucket;
  token_bucket_ctr_t begindir_bucket;
  unsigned begindir_seen : 1;  // a BEGIN_DIR came (DoS repeat check)
  // An onion-service directory request came: a second one closes it.
  unsigned hsdir_request_seen : 1;

  // Onion-service introduction point: a client circuit carries at most one
  // INTRODUCE1; a service circuit's INTRODUCE2 cells are limited by its
  // bucket when the defence is on, with limits the service set itself
  // (explicit) or taken from the consensus.
  unsigned already_received_introduce1 : 1;
  unsigned introduce2_dos_defense_enabled : 1;
  unsigned introduce2_dos_defense_explicit : 1;
  token_bucket_ctr_t introduce2_bucket;
};
