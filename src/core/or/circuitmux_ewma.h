// The EWMA circuit policy of the channel multiplexer: favours circuits
// that sent few cells recently, with a configurable half-life. Main thread
// only.
//
// Now no multiplexer exists, so the half-life has no reader; the policy
// arrives with the link protocol.
#pragma once

struct circuitmux_policy_t;
struct networkstatus_t;
struct or_options_t;

// The policy record every channel's multiplexer is given.
extern const circuitmux_policy_t ewma_policy;

// Re-reads CircuitPriorityHalflife from OPTIONS (or the parameter of
// CONSENSUS, may be null). Now: nothing reads it, so nothing is stored.
void cmux_ewma_set_options(const or_options_t *options,
                           const networkstatus_t *consensus);
// Forgets the policy's tick state at exit. Now: there is none.
void circuitmux_ewma_free_all(void);
