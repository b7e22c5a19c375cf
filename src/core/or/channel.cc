// No channel or listener exists yet, so the lists these walk are empty.
#include "core/or/channel.h"

#include <unordered_map>

#include "core/or/cell_queue.h"
#include "core/or/channel_st.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitmux.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

void channel_dumpstats(int severity) {
  log_fn(severity, LD_GENERAL, "No channels to dump");
}

void channel_listener_dumpstats(int severity) {
  log_fn(severity, LD_GENERAL, "No channel listeners to dump");
}

void channel_free_all(void) {}

void channel_update_bad_for_new_circs(const char *, bool) {}

void channel_check_for_duplicates(void) {}

void channel_unlink_all_circuits(channel_t *, smartlist_t *) {}
void channel_run_cleanup(void) {}
void channel_listener_run_cleanup(void) {}

void channel_note_establishment_cancelled(channel_t *) {}
void channel_close_for_error(channel_t *) {}
bool channel_is_closed_or_error(const channel_t *) { return true; }

void channel_notify_flushed(channel_t *) {}

int channel_num_circuits(const channel_t *chan) {
  return chan->num_n_circuits + chan->num_p_circuits;
}

bool channel_is_bad_for_new_circs(const channel_t *chan) {
  return chan->is_bad_for_new_circs;
}

static std::unordered_map<uint64_t, channel_t *> &channel_gid_map() {
  static std::unordered_map<uint64_t, channel_t *> map;
  return map;
}

void channel_register(channel_t *chan) {
  vek_assert(chan && chan->global_identifier != 0);
  channel_gid_map().emplace(chan->global_identifier, chan);
}

void channel_unregister(channel_t *chan) {
  channel_gid_map().erase(chan->global_identifier);
}

channel_t *channel_find_by_global_id(uint64_t id) {
  auto it = channel_gid_map().find(id);
  return it == channel_gid_map().end() ? nullptr : it->second;
}

bool channel_has_queued_writes(channel_t *chan) {
  vek_assert(chan->has_queued_writes);
  return chan->has_queued_writes(chan) != 0;
}

int channel_write_packed_cell(channel_t *chan, packed_cell_t *cell) {
  vek_assert(chan && cell);
  const auto *body = reinterpret_cast<const uint8_t *>(cell->body);
  if (body[chan->wide_circ_ids ? 4 : 2] == CELL_DESTROY) {
    const uint32_t circ_id =
        chan->wide_circ_ids
            ? uint32_t(body[0]) << 24 | uint32_t(body[1]) << 16 |
                  uint32_t(body[2]) << 8 | body[3]
            : uint32_t(body[0]) << 8 | body[1];
    channel_note_destroy_not_pending(chan, circ_id);
  }
  int r = -1;
  if (chan->state == CHANNEL_STATE_OPEN && chan->write_packed_cell)
    r = chan->write_packed_cell(chan, cell) < 0 ? -1 : 0;
  packed_cell_free(cell);
  return r;
}

void channel_mark_for_close(channel_t *chan) {
  chan->state = CHANNEL_STATE_CLOSING;
}

int channel_send_destroy(uint32_t circ_id, channel_t *chan, int reason) {
  vek_assert(chan);
  if (circ_id == 0 || !chan->cmux || chan->state == CHANNEL_STATE_CLOSING ||
      chan->state == CHANNEL_STATE_CLOSED || chan->state == CHANNEL_STATE_ERROR)
    return 0;
  channel_note_destroy_pending(chan, circ_id);
  circuitmux_append_destroy_cell(chan, chan->cmux, circ_id,
                                 static_cast<uint8_t>(reason));
  return 0;
}
