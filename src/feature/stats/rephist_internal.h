// What the relay history's files share: the overload assessment's view of
// handshakes, and the teardown of each collector (rep_hist_free_all).
// Main thread only.
#pragma once

#include <cstdint>

// A handshake of TYPE (0..3) was requested / dropped: the ntor kinds feed
// the overload assessment.
void rephist_overload_note_handshake_requested(uint16_t type);
void rephist_overload_note_handshake_dropped(uint16_t type);

// Each part of the history forgets everything it holds.
void rephist_counters_free_all(void);
void rephist_overload_free_all(void);
void rephist_padding_free_all(void);
void rephist_exit_stats_free_all(void);
void rephist_buffer_stats_free_all(void);
void rephist_desc_stats_free_all(void);
void rephist_hs_stats_free_all(void);
