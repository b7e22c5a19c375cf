// The EWMA circuit policy of the channel multiplexer: every attached
// circuit carries an exponentially decaying count of the cells it sent on
// that channel, and the active circuit with the smallest count sends next;
// the same counts order whole multiplexers. Time is cut into ticks of a
// configurable length; counts are kept relative to a tick and rescaled
// lazily. The policy owns its records (freed through the multiplexer).
// Main thread only.
#pragma once

#include <cstdint>

struct circuitmux_policy_circ_data_t;
struct circuitmux_policy_t;
struct circuitmux_t;
struct networkstatus_t;
struct or_options_t;

// The policy every TLS channel's multiplexer uses.
extern const circuitmux_policy_t ewma_policy;

// Recomputes the tick length and the per-tick scale factor from the
// half-life: CircuitPriorityHalflife of OPTIONS (may be null) when set,
// else the parameters of CONSENSUS (null: the current one).
void cmux_ewma_set_options(const or_options_t *options,
                           const networkstatus_t *consensus);
// Forgets the tick state at exit; the next use starts it again.
void circuitmux_ewma_free_all(void);

// Inspection, for tests and diagnostics.
// The weight one cell keeps after one tick, and the tick length (s).
double cell_ewma_get_scale_factor(void);
int cell_ewma_get_tick_length(void);
// The current tick, without moving the tick start.
uint32_t cell_ewma_get_current_tick(void);
// The decayed count of a circuit's record (DATA: ewma_policy's) and the
// tick it is scaled to.
double cell_ewma_get_weighted_count(const circuitmux_policy_circ_data_t *data);
uint32_t cell_ewma_get_last_adjusted_tick(
    const circuitmux_policy_circ_data_t *data);
// Fatal unless CMUX's heap is ordered, holds exactly its active circuits
// and every count in it is scaled to the same tick.
void circuitmux_ewma_assert_okay(circuitmux_t *cmux);
