// The once-a-second events (BW, STREAM_BW, CONN_BW, CIRC_BW, CELL_STATS)
// and the short history of bytes per second that bw-event-cache reports.
// Main thread only.
#include <sys/time.h>

#include <array>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/relay/cell_queue_st.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/channel/command.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/conn_type.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/control/control_events.h"
#include "feature/control/control_events_internal.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"

namespace {

// Capacity of the sample ring. With one sample a second this holds the last five minutes, and all
// index arithmetic below wraps at this value.
constexpr int N_BW_SAMPLES = 300;

struct bw_sample_t {
  uint32_t read = 0;
  uint32_t written = 0;
};

// A ring buffer plus the totals that the next difference is taken from. next_idx is the slot
// written next and stays in 0..299; n_samples grows to 300 and then stays there, at which point
// next_idx also marks the oldest sample.
struct bw_history_t {
  uint64_t prev_read = 0;  // process totals at the previous second
  uint64_t prev_written = 0;
  std::array<bw_sample_t, N_BW_SAMPLES> samples{};
  int next_idx = 0;
  int n_samples = 0;
};
// The single shared history, built on first use. Nothing here locks it, which is why callers must
// stay on the main thread.
bw_history_t &history() {
  static bw_history_t h;
  return h;
}

// Once the ring is full, each new sample overwrites the oldest one.
void record_sample(uint32_t n_read, uint32_t n_written) {
  bw_history_t &h = history();
  h.samples[size_t(h.next_idx)] = {n_read, n_written};
  h.next_idx = (h.next_idx + 1) % N_BW_SAMPLES;
  if (h.n_samples < N_BW_SAMPLES)
    ++h.n_samples;
}

// The current time as controllers read it in bandwidth events.
std::string precise_now() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // The extra byte holds the terminating NUL. Returning a std::string copies the text out of this
  // local buffer, and the temporary lives until the caller's whole send statement has finished.
  char buf[ISO_TIME_USEC_LEN + 1];
  format_iso_time_nospace_usec(buf, &now);
  return buf;
}

// Null means the type is not reported in CONN_BW; the caller then sends nothing and leaves that
// connection's counts alone.
const char *conn_bw_type(uint8_t type) {
  switch (type) {
    case CONN_TYPE_OR: return "OR";
    case CONN_TYPE_EXIT: return "EXIT";
    case CONN_TYPE_DIR: return "DIR";
    default: return nullptr;
  }
}

// ---- Cell statistics ----

constexpr int MAX_CELL_COMMAND = 132;

// Totals for one direction of a circuit, indexed directly by cell command, so the arrays need one
// slot more than the highest command.
struct cell_counts_t {
  std::array<uint64_t, MAX_CELL_COMMAND + 1> added{};
  std::array<uint64_t, MAX_CELL_COMMAND + 1> removed{};
  std::array<uint64_t, MAX_CELL_COMMAND + 1> time_ms{};
};

// " NAME=cmd:n,cmd:n" for the non-zero counts, or nothing.
void append_counts(std::string &out, const char *name,
                   const std::array<uint64_t, MAX_CELL_COMMAND + 1> &counts) {
  // Built apart from the output so that the name and equals sign are written only when at least
  // one count is non-zero.
  std::string list;
  for (int cmd = 0; cmd <= MAX_CELL_COMMAND; ++cmd) {
    if (!counts[size_t(cmd)])
      continue;
    if (!list.empty())
      list += ',';
    list += cell_command_to_string(uint8_t(cmd));
    list += ':';
    list += std::to_string(counts[size_t(cmd)]);
  }
  if (list.empty())
    return;
  out += ' ';
  out += name;
  out += '=';
  out += list;
}

// Every field starts with a space and the direction word, so "Inbound" gives " InboundQueue=", "
// InboundConn=", " InboundAdded=" and so on.
void append_direction(std::string &out, const char *dir, uint32_t queue_id,
                      const channel_t *chan, const cell_counts_t &counts) {
  out += ' ';
  out += dir;
  out += "Queue=" + std::to_string(queue_id);
  out += ' ';
  out += dir;
  out += "Conn=" + std::to_string(chan->global_identifier);
  append_counts(out, (std::string(dir) + "Added").c_str(), counts.added);
  append_counts(out, (std::string(dir) + "Removed").c_str(), counts.removed);
  append_counts(out, (std::string(dir) + "Time").c_str(), counts.time_ms);
}

// Turns the entries recorded on one circuit into a single event: totals them per direction and
// command, clears them, then formats the totals.
void cell_stats_for_circuit(circuit_t *circ) {
  cell_counts_t toward_client, toward_exit;
  for (auto *e : smartlist_items<testing_cell_stats_entry_t>(
           circ->cell_stat_entries)) {
    // The command is used as an array index just below, so a larger value must stop here.
    vek_assert(e->command <= MAX_CELL_COMMAND);
    cell_counts_t &c = e->exitward ? toward_exit : toward_client;
    if (e->removed) {
      ++c.removed[e->command];
      // Waiting time counts only for removed cells and is scaled by ten: entries with 3 and 5 for
      // the same command add up to 80.
      c.time_ms[e->command] += uint64_t(e->waiting_time) * 10;
    } else {
      ++c.added[e->command];
    }
  }
  // Clearing keeps the next event from counting the same cells again. The totals are already in
  // local variables, so nothing below needs the entries.
  circuit_clear_testing_cell_stats(circ);
  std::string text;
  // An origin circuit is named by its ID and has no inbound fields; any other circuit gets them
  // only while its previous channel is attached.
  if (CIRCUIT_IS_ORIGIN(circ))
    text += " ID=" + std::to_string(TO_ORIGIN_CIRCUIT(circ)->global_identifier);
  else if (const or_circuit_t *orc = TO_OR_CIRCUIT(circ); orc->p_chan)
    append_direction(text, "Inbound", orc->p_circ_id, orc->p_chan,
                     toward_client);
  if (circ->n_chan)
    append_direction(text, "Outbound", circ->n_circ_id, circ->n_chan,
                     toward_exit);
  // Skips the leading space that the first field brought along; with no fields there is nothing to
  // skip.
  send_control_event(EVENT_CELL_STATS, "650 CELL_STATS %s\r\n",
                     text.empty() ? "" : text.c_str() + 1);
}

}  // namespace

// Without a fresh baseline the first sample would hold all bytes since the process started.
// Samples already stored are kept.
void control_bw_baseline_reset(void) {
  history().prev_read = get_bytes_read();
  history().prev_written = get_bytes_written();
}

// This also zeroes the previous totals, so the baseline must be set again before the next
// difference is taken.
void control_bw_history_reset(void) { history() = bw_history_t{}; }

void stats_init(void) { control_bw_baseline_reset(); }

void stats_clear(void) { control_bw_history_reset(); }

char *get_bw_samples(void) {
  const bw_history_t &h = history();
  std::string out;
  // Finds the oldest sample; adding the capacity keeps the left side from going negative. With
  // next_idx 5 and 5 samples it gives 0; with next_idx 5 and a full ring it gives 5.
  int idx = (h.next_idx - h.n_samples + N_BW_SAMPLES) % N_BW_SAMPLES;
  for (int i = 0; i < h.n_samples; ++i) {
    const bw_sample_t &s = h.samples[size_t(idx)];
    if (i)
      out += ' ';
    out += std::to_string(s.read) + "," + std::to_string(s.written);
    idx = (idx + 1) % N_BW_SAMPLES;
  }
  return vek_strdup(out.c_str());
}

int control_event_bandwidth_used(uint32_t n_read, uint32_t n_written) {
  // Recorded before the subscription check, so the history advances even when only another
  // per-second event is wanted.
  record_sample(n_read, n_written);
  if (control_event_is_interesting(EVENT_BW))
    send_control_event(EVENT_BW, "650 BW %lu %lu\r\n",
                       static_cast<unsigned long>(n_read),
                       static_cast<unsigned long>(n_written));
  return 0;
}

void control_per_second_events(void) {
  bw_history_t &h = history();
  const uint64_t total_read = get_bytes_read();
  const uint64_t total_written = get_bytes_written();
  const uint64_t n_read = total_read - h.prev_read;
  const uint64_t n_written = total_written - h.prev_written;
  // The current totals become the baseline, so consecutive samples neither overlap nor leave a
  // gap.
  h.prev_read = total_read;
  h.prev_written = total_written;
  control_event_bandwidth_used(uint32_t(n_read), uint32_t(n_written));
  control_event_stream_bandwidth_used();
  control_event_conn_bandwidth_used();
  control_event_circ_bandwidth_used();
  control_event_circuit_cell_stats();
}

int control_event_stream_bandwidth(edge_connection_t *edge_conn) {
  if (!control_event_is_interesting(EVENT_STREAM_BW))
    return 0;
  // Idle streams produce no event.
  if (!edge_conn->n_read && !edge_conn->n_written)
    return 0;
  send_control_event(EVENT_STREAM_BW, "650 STREAM_BW %lu %lu %lu %s\r\n",
                     static_cast<unsigned long>(
                         edge_conn->base_.global_identifier),
                     static_cast<unsigned long>(edge_conn->n_read),
                     static_cast<unsigned long>(edge_conn->n_written),
                     precise_now().c_str());
  // Reset only after sending; the early returns above leave the counts untouched.
  edge_conn->n_read = edge_conn->n_written = 0;
  return 0;
}

int control_event_stream_bandwidth_used(void) {
  if (!control_event_is_interesting(EVENT_STREAM_BW))
    return 0;
  for (connection_t *conn : smartlist_items<connection_t>(
           get_connection_array())) {
    // Only client streams that are not already closing are reported.
    if (conn->type == CONN_TYPE_AP && !conn->marked_for_close)
      control_event_stream_bandwidth(TO_EDGE_CONN(conn));
  }
  return 0;
}

int control_event_conn_bandwidth(connection_t *conn) {
  // Nobody subscribed is the common case, and needs no options.
  if (!control_event_is_interesting(EVENT_CONN_BW) ||
      !get_options()->TestingEnableConnBwEvent)
    return 0;
  const char *type = conn_bw_type(conn->type);
  if (!type || (!conn->bw_event_read && !conn->bw_event_written))
    return 0;
  send_control_event(EVENT_CONN_BW,
                     "650 CONN_BW ID=%lu TYPE=%s READ=%lu WRITTEN=%lu\r\n",
                     static_cast<unsigned long>(conn->global_identifier),
                     type, static_cast<unsigned long>(conn->bw_event_read),
                     static_cast<unsigned long>(conn->bw_event_written));
  conn->bw_event_read = conn->bw_event_written = 0;
  return 0;
}

int control_event_conn_bandwidth_used(void) {
  // Nobody subscribed is the common case, and needs no options.
  if (!control_event_is_interesting(EVENT_CONN_BW) ||
      !get_options()->TestingEnableConnBwEvent)
    return 0;
  for (connection_t *conn : smartlist_items<connection_t>(
           get_connection_array()))
    control_event_conn_bandwidth(conn);
  return 0;
}

int control_event_circ_bandwidth_used_for_circ(origin_circuit_t *ocirc) {
  if (!control_event_is_interesting(EVENT_CIRC_BW))
    return 0;
  if (!ocirc->n_read_circ_bw && !ocirc->n_written_circ_bw)
    return 0;
  // May be null. The format adds no separator before this text, so the string must bring its own
  // leading space; it is freed after sending.
  char *cc_fields = congestion_control_get_control_port_fields(ocirc);
  send_control_event(
      EVENT_CIRC_BW,
      "650 CIRC_BW ID=%d READ=%lu WRITTEN=%lu TIME=%s DELIVERED_READ=%lu "
      "OVERHEAD_READ=%lu DELIVERED_WRITTEN=%lu OVERHEAD_WRITTEN=%lu%s\r\n",
      int(ocirc->global_identifier),
      static_cast<unsigned long>(ocirc->n_read_circ_bw),
      static_cast<unsigned long>(ocirc->n_written_circ_bw),
      precise_now().c_str(),
      static_cast<unsigned long>(ocirc->n_delivered_read_circ_bw),
      static_cast<unsigned long>(ocirc->n_overhead_read_circ_bw),
      static_cast<unsigned long>(ocirc->n_delivered_written_circ_bw),
      static_cast<unsigned long>(ocirc->n_overhead_written_circ_bw),
      cc_fields ? cc_fields : "");
  vek_free(cc_fields);
  // All six counts restart together, so the delivered and overhead figures cover the same period
  // as the totals.
  ocirc->n_read_circ_bw = ocirc->n_written_circ_bw = 0;
  ocirc->n_delivered_read_circ_bw = ocirc->n_delivered_written_circ_bw = 0;
  ocirc->n_overhead_read_circ_bw = ocirc->n_overhead_written_circ_bw = 0;
  return 0;
}

int control_event_circ_bandwidth_used(void) {
  if (!control_event_is_interesting(EVENT_CIRC_BW))
    return 0;
  for (origin_circuit_t *oc : smartlist_items<origin_circuit_t>(
           circuit_get_global_origin_circuit_list()))
    control_event_circ_bandwidth_used_for_circ(oc);
  return 0;
}

void control_event_circuit_cell_stats(void) {
  if (!get_options()->TestingEnableCellStatsEvent ||
      !control_event_is_interesting(EVENT_CELL_STATS))
    return;
  for (circuit_t *circ : smartlist_items<circuit_t>(circuit_get_global_list())) {
    // The list may be absent as well as empty; either way the circuit sends nothing.
    if (circ->cell_stat_entries && smartlist_len(circ->cell_stat_entries))
      cell_stats_for_circuit(circ);
  }
}
