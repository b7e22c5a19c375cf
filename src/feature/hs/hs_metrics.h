// Per-service metrics and the process-wide onion-service counters that
// the heartbeat reads. Every service owns a store of the families below,
// each entry labelled with the service's address (and its virtual port or
// a reason where the family has them), which the metrics port prints.
// Main thread only.
#pragma once

#include <cstdint>

struct ed25519_public_key_t;
struct hs_service_t;
struct smartlist_t;

// The metric families of a service's store, by key.
inline constexpr int HS_METRICS_NUM_INTRODUCTIONS = 0;
inline constexpr int HS_METRICS_APP_WRITE_BYTES = 1;  // by port
inline constexpr int HS_METRICS_APP_READ_BYTES = 2;   // by port
inline constexpr int HS_METRICS_NUM_ESTABLISHED_RDV = 3;  // gauge
inline constexpr int HS_METRICS_NUM_RDV = 4;
inline constexpr int HS_METRICS_NUM_FAILED_RDV = 5;  // by reason
inline constexpr int HS_METRICS_NUM_ESTABLISHED_INTRO = 6;  // gauge
inline constexpr int HS_METRICS_NUM_REJECTED_INTRO_REQ = 7;  // by reason
inline constexpr int HS_METRICS_INTRO_CIRC_BUILD_TIME = 8;  // histogram, ms
inline constexpr int HS_METRICS_REND_CIRC_BUILD_TIME = 9;   // histogram, ms
inline constexpr int HS_METRICS_POW_NUM_PQUEUE_RDV = 10;  // gauge, stays 0
inline constexpr int HS_METRICS_POW_SUGGESTED_EFFORT = 11;  // gauge, stays 0

// Creates SERVICE's store (required) with its entries unless it has one.
void hs_metrics_service_init(hs_service_t *service);
// Frees SERVICE's store (required).
void hs_metrics_service_free(hs_service_t *service);
// Adds AMOUNT (a histogram: records OBSERVATION AMOUNT times) to the first
// entry of family KEY of SERVICE (required) whose port label is PORT
// (unless 0) and reason label REASON (unless null), reset first with
// RESET.
void hs_metrics_update_by_service(int key, const hs_service_t *service,
                                  uint16_t port, const char *reason,
                                  int64_t amount, int64_t observation,
                                  bool reset);
// The same for the service whose identity key is IDENTITY_PK; a null key
// or an unknown service does nothing.
void hs_metrics_update_by_ident(int key,
                                const ed25519_public_key_t *identity_pk,
                                uint16_t port, const char *reason,
                                int64_t amount, int64_t observation,
                                bool reset);

// The store of every service, in a list kept until the next call (which
// frees the list, not the stores).
const smartlist_t *hs_metrics_get_stores(void);

// Counts an INTRODUCE2 cell that reached a service circuit (heartbeat).
void hs_stats_note_introduce2_cell(void);
// Counts a rendezvous circuit launched for a service (heartbeat).
void hs_stats_note_service_rendezvous_launch(void);
// The services' INTRODUCE2 cells received and rendezvous circuits
// launched since start-up (heartbeat).
uint64_t hs_stats_get_n_introduce2_v3_cells(void);
uint64_t hs_stats_get_n_rendezvous_launches(void);
