// The KIST scheduler, run as KISTLite: each pass limits every socket to
// what its connection's output buffer can still take, serves pending
// channels one cell at a time in multiplexer order, and writes buffers to
// the kernel in batches; passes are spaced by a run interval of a few
// milliseconds.
#include <sys/time.h>

#include <algorithm>
#include <cinttypes>
#include <unordered_map>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/channel/cell_wire.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/sched/scheduler.h"
#include "core/or/sched/scheduler_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/routermode.h"
#include "lib/buf/buffers.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/time/compat_time.h"

namespace {

// A cell on a link with 4-byte circuit ids, plus the TLS record overhead
// one cell costs: what each flushed cell counts against a socket's limit.
constexpr int64_t TLS_PER_CELL_OVERHEAD = 29;
constexpr int64_t CELL_BYTES_WITH_OVERHEAD =
    int64_t(CELL_MAX_NETWORK_SIZE) + TLS_PER_CELL_OVERHEAD;
// Switching away from a channel the pass is done with, whose buffer holds
// more than eight cells, writes that buffer at once; smaller ones, and
// channels the pass will serve again, wait for the end of the pass.
constexpr size_t KERNEL_WRITE_BATCH = 8 * CELL_MAX_NETWORK_SIZE;
constexpr int KIST_SCHED_RUN_INTERVAL_DEFAULT = 2;
constexpr int KIST_SCHED_RUN_INTERVAL_MIN = 2;
constexpr int KIST_SCHED_RUN_INTERVAL_MAX = 100;

// What one socket may still take in the current run. The kernel figures
// stay 0: no kernel socket information is read.
struct kist_socket_entry_t {
  const channel_t *chan;
  int64_t written;  // bytes written in the current run
  int64_t limit;    // bytes allowed in the current run
  uint32_t cwnd, unacked, mss, notsent;
  bool in_outbuf_table;  // filled in this run, not yet written out
};

// Entries persist across runs (the map keeps their addresses); freed when
// their channel is or at teardown.
std::unordered_map<const channel_t *, kist_socket_entry_t> socket_table;
// Channels whose buffers were filled in this run and not yet written to
// the kernel: those whose entries are still marked. Kept between runs
// so that a run allocates nothing.
using outbuf_table_t = std::vector<kist_socket_entry_t *>;
outbuf_table_t kist_outbuf_table;
std::vector<channel_t *> kist_to_readd;

int sched_run_interval = KIST_SCHED_RUN_INTERVAL_DEFAULT;
monotime_t scheduler_last_run;
kist_kernel_write_fn kernel_write = connection_write_batch;

void set_scheduler_run_interval(void) {
  const int old = sched_run_interval;
  sched_run_interval = kist_scheduler_run_interval();
  if (old != sched_run_interval)
    log_info(LD_SCHED,
             "Scheduler KIST changing its running interval from %d to %d",
             old, sched_run_interval);
}

void update_socket_info_impl(kist_socket_entry_t *ent) {
  channel_t *chan = const_cast<channel_t *>(ent->chan);
  ent->cwnd = ent->unacked = ent->mss = ent->notsent = 0;
  const int64_t cell_size = int64_t(get_cell_network_size(chan->wide_circ_ids));
  ent->limit = int64_t(channel_num_cells_writeable(chan)) *
               (cell_size + TLS_PER_CELL_OVERHEAD);
  log_debug(LD_SCHED,
            "chan=%" PRIu64 " updated socket info, limit: %" PRId64
            ", cwnd: %u, unacked: %u, notsent: %u, mss: %u",
            chan->global_identifier, ent->limit, ent->cwnd, ent->unacked,
            ent->notsent, ent->mss);
}

kist_socket_entry_t *socket_entry_of(const channel_t *chan) {
  auto it = socket_table.find(chan);
  return it == socket_table.end() ? nullptr : &it->second;
}

void init_socket_info(channel_t *chan) {
  kist_socket_entry_t *ent = socket_entry_of(chan);
  if (!ent) {
    log_debug(LD_SCHED, "scheduler init socket info for chan=%" PRIu64,
              chan->global_identifier);
    ent = &socket_table[chan];
    *ent = kist_socket_entry_t{chan, 0, 0, 0, 0, 0, 0, false};
  }
  ent->written = 0;
  update_socket_info_impl(ent);
}

// CHAN's entry, made by init_socket_info at the start of the run.
kist_socket_entry_t *socket_entry_in_run(const channel_t *chan) {
  kist_socket_entry_t *ent = socket_entry_of(chan);
  if (BUG(!ent)) {
    scheduler_bug_occurred(chan);
    return nullptr;
  }
  return ent;
}

// A channel without an entry is a bug and may write.
bool socket_can_write(const kist_socket_entry_t *ent) {
  return !ent || ent->limit - ent->written >= CELL_BYTES_WITH_OVERHEAD;
}

void update_socket_written(kist_socket_entry_t *ent, int64_t bytes) {
  if (!ent) return;
  log_debug(LD_SCHED,
            "chan=%" PRIu64 " wrote %" PRId64 " bytes, old was %" PRId64,
            ent->chan->global_identifier, bytes, ent->written);
  ent->written += bytes;
}

or_connection_t *conn_of(channel_t *chan) {
  or_connection_t *conn = channel_tls_from_base(chan)->conn;
  if (BUG(conn == nullptr)) scheduler_bug_occurred(chan);
  return conn;
}

size_t channel_outbuf_length(channel_t *chan) {
  or_connection_t *conn = conn_of(chan);
  return conn ? buf_datalen(conn->base_.outbuf) : 0;
}

void channel_write_to_kernel(channel_t *chan) {
  or_connection_t *conn = conn_of(chan);
  if (!conn) return;
  const size_t len = buf_datalen(conn->base_.outbuf);
  if (len == 0) return;
  log_debug(LD_SCHED, "Writing %zu bytes to kernel for chan %" PRIu64, len,
            chan->global_identifier);
  kernel_write(&conn->base_);
}

// Marks ENT's channel as holding output of this run.
void note_outbuf_filled(kist_socket_entry_t *ent) {
  if (!ent || ent->in_outbuf_table) return;
  ent->in_outbuf_table = true;
  kist_outbuf_table.push_back(ent);
}

// The previous channel of the pass is left for another: its buffer goes
// to the kernel now when it is big enough and the pass will not serve it
// again. A channel still pending takes turns with others cell by cell;
// writing it at each switch would split what the pass gives it into
// writes of nine cells, each a system call, where one write carries all.
void leave_previous_channel(channel_t *prev) {
  if (prev->sched_heap_idx != -1) return;
  if (channel_outbuf_length(prev) <= KERNEL_WRITE_BATCH) return;
  channel_write_to_kernel(prev);
  log_debug(LD_SCHED, "Freeing outbuf table entry from chan=%" PRIu64,
            prev->global_identifier);
  if (kist_socket_entry_t *ent = socket_entry_of(prev))
    ent->in_outbuf_table = false;
}

// Whether CHAN, served again, would still come before every other
// pending channel: then it is served again at once, as popping it back
// off the heap would give.
bool still_first(smartlist_t *cp, channel_t *chan) {
  return smartlist_len(cp) == 0 ||
         scheduler_compare_channels(chan, smartlist_get(cp, 0)) < 0;
}

// Serves CHAN one cell (ENT its socket entry); its next scheduler state,
// or re-adding it to TO_READD when cells remain but its socket is full.
// True when CHAN was left pending but not put back on the heap, since it
// comes first again.
bool serve_channel(smartlist_t *cp, channel_t *chan, kist_socket_entry_t *ent) {
  if (socket_can_write(ent)) {
    const ssize_t flushed = channel_flush_some_cells(chan, 1);
    if (chan->state != CHANNEL_STATE_OPEN) {
      // It closed while writing.
      scheduler_set_channel_state(chan, SCHED_CHAN_IDLE);
      return false;
    }
    if (flushed <= 0) {
      log_debug(LD_SCHED,
                "We didn't flush anything on a chan that we think can write "
                "and wants to write. The channel's state is '%s' and in "
                "scheduler state '%s'. We're going to mark it as "
                "waiting_for_cells (as that's most likely the issue) and "
                "stop scheduling it this round.",
                channel_state_to_string(chan->state),
                get_scheduler_state_string(chan->scheduler_state));
      scheduler_set_channel_state(chan, SCHED_CHAN_WAITING_FOR_CELLS);
      return false;
    }
    update_socket_written(ent, flushed * CELL_BYTES_WITH_OVERHEAD);
  }
  if (!channel_more_to_flush(chan)) {
    scheduler_set_channel_state(chan, SCHED_CHAN_WAITING_FOR_CELLS);
  } else if (!socket_can_write(ent)) {
    kist_to_readd.push_back(chan);
  } else {
    scheduler_set_channel_state(chan, SCHED_CHAN_PENDING);
    if (still_first(cp, chan)) return true;
    smartlist_pqueue_add(cp, scheduler_compare_channels,
                         offsetof(channel_t, sched_heap_idx), chan);
  }
  return false;
}

void readd_channels(smartlist_t *cp) {
  for (channel_t *chan : kist_to_readd) {
    scheduler_set_channel_state(chan, SCHED_CHAN_PENDING);
    if (chan->sched_heap_idx == -1) {
      smartlist_pqueue_add(cp, scheduler_compare_channels,
                           offsetof(channel_t, sched_heap_idx), chan);
    } else if (BUG(!smartlist_contains(cp, chan))) {
      scheduler_bug_occurred(chan);
    }
  }
}

void kist_scheduler_run(void) {
  smartlist_t *cp = get_channels_pending();
  if (BUG(!cp)) return;
  for (channel_t *chan : smartlist_items<channel_t>(cp)) init_socket_info(chan);
  log_debug(LD_SCHED, "Running the scheduler. %d channels pending",
            smartlist_len(cp));
  kist_outbuf_table.clear();
  kist_to_readd.clear();
  channel_t *prev = nullptr;
  while (smartlist_len(cp) > 0) {
    auto *chan = static_cast<channel_t *>(smartlist_pqueue_pop(
        cp, scheduler_compare_channels, offsetof(channel_t, sched_heap_idx)));
    if (BUG(!chan)) {
      scheduler_bug_occurred(nullptr);
      continue;
    }
    kist_socket_entry_t *ent = socket_entry_in_run(chan);
    note_outbuf_filled(ent);
    if (prev && prev != chan) leave_previous_channel(prev);
    prev = chan;
    while (serve_channel(cp, chan, ent)) {
    }
  }
  for (size_t i = 0; i < kist_outbuf_table.size(); ++i) {
    kist_socket_entry_t *ent = kist_outbuf_table[i];
    if (!ent || !ent->in_outbuf_table) continue;
    ent->in_outbuf_table = false;
    channel_write_to_kernel(const_cast<channel_t *>(ent->chan));
  }
  kist_outbuf_table.clear();
  log_debug(LD_SCHED, "len pending=%d, len to_readd=%d", smartlist_len(cp),
            kist_to_readd.empty() ? -1 : int(kist_to_readd.size()));
  readd_channels(cp);
  kist_to_readd.clear();
  monotime_get(&scheduler_last_run);
}

void kist_scheduler_schedule(void) {
  smartlist_t *cp = get_channels_pending();
  IF_BUG_ONCE(!cp) { return; }
  if (smartlist_len(cp) == 0) return;
  monotime_t now;
  monotime_get(&now);
  int64_t diff = monotime_diff_msec(&scheduler_last_run, &now);
  if (diff < 0) {
    log_info(LD_SCHED,
             "Monotonic time between now and last run of scheduler is "
             "negative: %" PRId64 ". Setting diff to 0.",
             diff);
    diff = 0;
  }
  if (diff < sched_run_interval) {
    const int64_t wait_ms = sched_run_interval - diff;
    timeval next_run = {time_t(wait_ms / 1000),
                        suseconds_t((wait_ms % 1000) * 1000)};
    scheduler_ev_add(&next_run);
  } else {
    scheduler_ev_active();
  }
}

void kist_scheduler_init(void) {
  monotime_get(&scheduler_last_run);
  set_scheduler_run_interval();
}

void kist_free_all(void) {
  socket_table.clear();
  kist_outbuf_table = outbuf_table_t();
  kist_to_readd = std::vector<channel_t *>();
}

void kist_on_channel_free(const channel_t *chan) {
  auto it = socket_table.find(chan);
  if (it == socket_table.end()) return;
  // The table must not keep a freed entry; its slot stays, so that a
  // walk over the table in progress goes on.
  std::replace(kist_outbuf_table.begin(), kist_outbuf_table.end(), &it->second,
               static_cast<kist_socket_entry_t *>(nullptr));
  socket_table.erase(it);
}

scheduler_t kist_scheduler = {
    SCHEDULER_KIST,         kist_scheduler_init,
    kist_free_all,          kist_scheduler_schedule,
    kist_scheduler_run,     set_scheduler_run_interval,
    kist_on_channel_free,   set_scheduler_run_interval,
};

}  // namespace

const scheduler_t *get_kist_scheduler(void) { return &kist_scheduler; }

void scheduler_kist_set_lite_mode(void) {
  kist_scheduler.type = SCHEDULER_KIST_LITE;
  log_info(LD_SCHED,
           "Setting KIST scheduler without kernel support (KISTLite mode)");
}

void scheduler_kist_set_full_mode(void) {
  kist_scheduler.type = SCHEDULER_KIST;
  log_info(LD_SCHED,
           "Setting KIST scheduler with kernel support (KIST mode)");
}

int scheduler_can_use_kist(void) { return 0; }

int kist_scheduler_run_interval(void) {
  const or_options_t *options = get_options();
  if (options->KISTSchedRunInterval != 0) {
    log_debug(LD_SCHED, "Found KISTSchedRunInterval=%d in vekrc. Using that.",
              options->KISTSchedRunInterval);
    return options->KISTSchedRunInterval;
  }
  log_debug(LD_SCHED, "KISTSchedRunInterval=0, turning to the consensus.");
  const char *param = server_mode(options) ? "KISTSchedRunInterval"
                                           : "KISTSchedRunIntervalClient";
  return networkstatus_get_param(nullptr, param,
                                 KIST_SCHED_RUN_INTERVAL_DEFAULT,
                                 KIST_SCHED_RUN_INTERVAL_MIN,
                                 KIST_SCHED_RUN_INTERVAL_MAX);
}

bool kist_has_socket_entry(const channel_t *chan) {
  return socket_entry_of(chan) != nullptr;
}

int64_t kist_socket_entry_limit(const channel_t *chan) {
  const kist_socket_entry_t *ent = socket_entry_of(chan);
  return ent ? ent->limit : -1;
}

int kist_current_run_interval(void) { return sched_run_interval; }

void kist_set_kernel_write_for_testing(kist_kernel_write_fn fn) {
  kernel_write = fn ? fn : connection_write_batch;
}
