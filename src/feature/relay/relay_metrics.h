// The relay's metrics: one store of "vek_relay_" families, refilled from
// the live counters of the daemon on every scrape, and the outcome
// counters of the onion-service cells the relay handles as an
// introduction and rendezvous point, by outcome (in the order of the
// metrics port's "action" labels). Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct smartlist_t;

// Creates the store; a second call is a bug that keeps the first store.
void relay_metrics_init(void);
// Frees the store (nothing when there is none); init may follow again.
void relay_metrics_free(void);
// The list holding the store after it was emptied and refilled from the
// counters at this moment, or null without a store. The family
// "vek_relay_signing_cert_expiry_timestamp" is there only with
// OfflineMasterKey and a loaded signing-key certificate; the flag rows
// read 0 while the relay has no entry in the consensus.
const smartlist_t *relay_metrics_get_stores(void);

enum relay_est_intro_action_t {
  EST_INTRO_SUCCESS,
  EST_INTRO_MALFORMED,
  EST_INTRO_UNSUITABLE_CIRCUIT,
  EST_INTRO_CIRCUIT_DEAD,
  EST_INTRO_ACTION_COUNT_,
};
enum relay_est_rend_action_t {
  EST_REND_SUCCESS,
  EST_REND_UNSUITABLE_CIRCUIT,
  EST_REND_SINGLE_HOP,
  EST_REND_MALFORMED,
  EST_REND_DUPLICATE_COOKIE,
  EST_REND_CIRCUIT_DEAD,
  EST_REND_ACTION_COUNT_,
};
enum relay_intro1_action_t {
  INTRO1_SUCCESS,
  INTRO1_CIRCUIT_DEAD,
  INTRO1_MALFORMED,
  INTRO1_UNKNOWN_SERVICE,
  INTRO1_RATE_LIMITED,
  INTRO1_CIRCUIT_REUSED,
  INTRO1_SINGLE_HOP,
  INTRO1_ACTION_COUNT_,
};
enum relay_rend1_action_t {
  REND1_SUCCESS,
  REND1_UNSUITABLE_CIRCUIT,
  REND1_MALFORMED,
  REND1_UNKNOWN_COOKIE,
  REND1_CIRCUIT_DEAD,
  REND1_ACTION_COUNT_,
};

// Adds one to the outcome's counter.
void relay_increment_est_intro_action(relay_est_intro_action_t action);
void relay_increment_est_rend_action(relay_est_rend_action_t action);
void relay_increment_intro1_action(relay_intro1_action_t action);
void relay_increment_rend1_action(relay_rend1_action_t action);

// The counts since start-up.
uint64_t relay_get_est_intro_action(relay_est_intro_action_t action);
uint64_t relay_get_est_rend_action(relay_est_rend_action_t action);
uint64_t relay_get_intro1_action(relay_intro1_action_t action);
uint64_t relay_get_rend1_action(relay_rend1_action_t action);
