// Test helper: fills every transport slot of a channel that tests make by
// hand with a harmless stand-in, so channel code that asserts a slot finds
// one. Tests then replace the slots they watch.
#pragma once

#include "core/or/channel/channel_st.h"

inline void fake_channel_fill_slots(channel_t *chan) {
  chan->close = [](channel_t *) {};
  chan->describe_transport = [](channel_t *) { return "fake channel"; };
  chan->get_overhead_estimate = [](channel_t *) { return 1.0; };
  chan->get_remote_addr = [](const channel_t *, vek_addr_t *) { return 0; };
  chan->get_transport_name = [](channel_t *, char **) { return -1; };
  chan->describe_peer = [](const channel_t *) { return "fake peer"; };
  chan->has_queued_writes = [](channel_t *) { return 0; };
  chan->is_canonical = [](channel_t *) { return 0; };
  chan->matches_extend_info = [](channel_t *, extend_info_t *) { return 0; };
  chan->matches_target = [](channel_t *, const vek_addr_t *) { return 0; };
  chan->num_bytes_queued = [](channel_t *) { return size_t(0); };
  chan->num_cells_writeable = [](channel_t *) { return 1000; };
  chan->write_cell = [](channel_t *, cell_t *) { return 0; };
  chan->write_packed_cell = [](channel_t *, packed_cell_t *) { return 0; };
  chan->write_var_cell = [](channel_t *, var_cell_t *) { return 0; };
}
