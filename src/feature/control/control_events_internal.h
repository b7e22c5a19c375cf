// What the parts of the event module share among themselves: the global
// mask, the formatting step every event form goes through, and the resets
// the module's clean-up runs.
#pragma once

#include <cstdint>

// The union of the masks of the open control connections. Any thread.
uint64_t control_get_global_event_mask(void);

// Formats FORMAT with its arguments and queues the text as event EVENT;
// a formatting failure logs a bug warning and queues nothing. Callers test
// control_event_is_interesting first. Any thread.
void send_control_event(uint16_t event, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The byte baseline of the per-second events becomes the current totals.
void control_bw_baseline_reset(void);
// Empties the bandwidth history and zeroes the baseline.
void control_bw_history_reset(void);
// Lets log messages become events again (clean-up).
void control_logging_block_reset(void);
