// Statistics of every channel and listener for the status signal.
#include <cinttypes>

#include "app/config/safelogging.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_registry.h"
#include "core/or/channel/channel_st.h"
#include "core/or/sched/circuitmux.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/util_string.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// The log formats use %lu, which takes exactly an unsigned long, while the identifiers and
// counters are uint64_t, a different type on some platforms.
unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }
// The difference becomes unsigned, so THEN must not be later than NOW.
unsigned long ago(time_t now, time_t then) {
  return static_cast<unsigned long>(now - then);
}

// "last ... at T (S seconds ago)" or the NEVER line, for one timestamp.
void dump_when(int severity, uint64_t id, time_t now, time_t when,
               const char *what, const char *never) {
  // Zero means that the event has not happened. With now 1000 and when 940 the line ends "at 940
  // (60 seconds ago)".
  if (when)
    log_fn(severity, LD_GENERAL, " * Channel %lu %s at %lu (%lu seconds ago)",
           ul(id), what, ul(uint64_t(when)), ago(now, when));
  else
    log_fn(severity, LD_GENERAL, " * Channel %lu %s", ul(id), never);
}

// Logs one line in either case. The transport's address slot is called directly and must be set;
// REMOTE is read only when the slot reports success.
void dump_peer(channel_t *chan, int severity) {
  const unsigned long id = ul(chan->global_identifier);
  vek_addr_t remote;
  const bool have_addr = chan->get_remote_addr(chan, &remote);
  // A private copy, so this text stays valid whatever the second channel_describe_peer call does
  // with the string it returned.
  char *actual = vek_strdup(channel_describe_peer(chan));
  const char *canonical = channel_describe_peer(chan);
  if (have_addr) {
    char *addr = vek_addr_to_str_dup(&remote);
    // safe_str_opts is called twice more among the arguments of the log call below, so this result
    // is copied first and does not depend on how long the returned string lasts.
    char *actual_safe = vek_strdup(safe_str_opts(nullptr, actual));
    log_fn(severity, LD_GENERAL,
           " * Channel %lu says its remote address is %s, and gives a "
           "canonical description of \"%s\" and an actual description of "
           "\"%s\"",
           id, safe_str_opts(nullptr, addr), safe_str_opts(nullptr, canonical),
           actual_safe);
    // Only the duplicated strings are freed; CANONICAL is borrowed from channel_describe_peer and
    // must not be.
    vek_free(actual_safe);
    vek_free(addr);
  } else {
    log_fn(severity, LD_GENERAL,
           " * Channel %lu does not know its remote address, but gives a "
           "canonical description of \"%s\" and an actual description of "
           "\"%s\"",
           id, canonical, actual);
  }
  vek_free(actual);
}

// Averages over the channel's life: bytes per second, then cells per
// second or seconds between cells.
void dump_rates(int severity, uint64_t id, double age, uint64_t bytes,
                uint64_t cells, const char *dir) {
  // AGE is a divisor here and below, so the caller must pass a value above zero. A direction
  // without traffic gets no line at all.
  if (bytes > 0)
    log_fn(severity, LD_GENERAL,
           " * Channel %lu has averaged %f bytes %s per second", ul(id),
           double(bytes) / age, dir);
  // Also keeps 1.0 / rate below from dividing by zero.
  if (cells == 0) return;
  const double rate = double(cells) / age;
  // Slow channels are reported as an interval, which reads better than a small fraction. Over 120
  // seconds, 240 cells give a rate of 2 and are logged as 2 cells per second; 30 cells give 0.25
  // and are logged as 4 seconds between cells.
  if (rate >= 1.0)
    log_fn(severity, LD_GENERAL,
           " * Channel %lu has averaged %f cells %s per second", ul(id), rate,
           dir);
  else
    log_fn(severity, LD_GENERAL,
           " * Channel %lu has averaged %f seconds between %s cells", ul(id),
           1.0 / rate, dir);
}

}  // namespace

// Logs a block of lines about one channel, from its identity and state through its marks, circuits
// and traffic to whatever the transport adds. The " * " prefix marks the lines that belong to the
// heading. The transport description and address slots are used whatever the state, so they must
// still work on a channel that has finished closing.
void channel_dump_statistics(channel_t *chan, int severity) {
  vek_assert(chan);
  // Read once, so that every age in this block is measured from the same moment.
  const time_t now = approx_time();
  const uint64_t id = chan->global_identifier;
  log_fn(severity, LD_GENERAL,
         "Channel %lu (at %p) with transport %s is in state %s (%d)", ul(id),
         static_cast<void *>(chan), channel_describe_transport(chan),
         channel_state_to_string(chan->state), int(chan->state));
  log_fn(severity, LD_GENERAL,
         " * Channel %lu was created at %lu (%lu seconds ago) and last active "
         "at %lu (%lu seconds ago)",
         ul(id), ul(uint64_t(chan->timestamp_created)),
         ago(now, chan->timestamp_created), ul(uint64_t(chan->timestamp_active)),
         ago(now, chan->timestamp_active));
  // An identity of all zeros stands for an unknown one: it is what channel_set_identity_digest
  // stores when given null.
  if (vek_digest_is_zero(chan->identity_digest))
    log_fn(severity, LD_GENERAL,
           " * Channel %lu does not know the digest of the OR it is "
           "connected to",
           ul(id));
  else
    log_fn(severity, LD_GENERAL,
           " * Channel %lu says it is connected to an OR with digest %s",
           ul(id), hex_str(chan->identity_digest, DIGEST_LEN));
  dump_peer(chan, severity);
  // Four marks are read from the channel's fields, but canonical is asked of the transport through
  // channel_is_canonical.
  log_fn(severity, LD_GENERAL, " * Channel %lu has these marks: %s %s %s %s %s",
         ul(id),
         chan->is_bad_for_new_circs ? "bad_for_new_circs" : "!bad_for_new_circs",
         channel_is_canonical(chan) ? "canonical" : "!canonical",
         chan->is_client ? "client" : "!client",
         chan->is_local ? "local" : "!local",
         chan->is_incoming ? "incoming" : "outgoing");
  // A channel may have no multiplexer; it is then shown with 0 active circuits out of 0.
  const unsigned active = chan->cmux ? circuitmux_num_active_circuits(chan->cmux) : 0;
  const unsigned total = chan->cmux ? circuitmux_num_circuits(chan->cmux) : 0;
  log_fn(severity, LD_GENERAL,
         " * Channel %lu has %d active circuits out of %d in total", ul(id),
         int(active), int(total));
  dump_when(severity, id, now, chan->timestamp_client,
            "was last used by a client", "was never used by a client");
  dump_when(severity, id, now, chan->timestamp_recv, "last received a cell",
            "never received a cell");
  dump_when(severity, id, now, chan->timestamp_xmit,
            "last transmitted a cell", "never transmitted a cell");
  // Totals since the channel was made. The received figures grow in channel_process_cell, by 514
  // or 512 bytes for each cell handed to the handler.
  log_fn(severity, LD_GENERAL,
         " * Channel %lu has received %lu bytes in %lu cells and transmitted "
         "%lu bytes in %lu cells",
         ul(id), ul(chan->n_bytes_recved), ul(chan->n_cells_recved),
         ul(chan->n_bytes_xmitted), ul(chan->n_cells_xmitted));
  // Averages need a positive age. A creation time of zero was never set and would give an age
  // counted from 1970, and one equal to now would make the divisor zero. Created at 1000 with now
  // at 1120, the age is 120 seconds.
  if (chan->timestamp_created > 0 && chan->timestamp_created < now) {
    const double age = double(now - chan->timestamp_created);
    dump_rates(severity, id, age, chan->n_bytes_recved, chan->n_cells_recved,
               "received");
    dump_rates(severity, id, age, chan->n_bytes_xmitted,
               chan->n_cells_xmitted, "transmitted");
  }
  channel_dump_transport_statistics(chan, severity);
}

void channel_dumpstats(int severity) {
  // Returns early so that an empty registry logs a single line, without the heading and closing
  // line.
  if (channel_list_len(CHANNEL_LIST_ALL) == 0) {
    log_fn(severity, LD_GENERAL, "No channels to dump");
    return;
  }
  log_fn(severity, LD_GENERAL, "Dumping statistics about %d channels:",
         channel_list_len(CHANNEL_LIST_ALL));
  log_fn(severity, LD_GENERAL,
         "%d are active, and %d are done and waiting for cleanup",
         channel_list_len(CHANNEL_LIST_ACTIVE),
         channel_list_len(CHANNEL_LIST_FINISHED));
  // Walks the same list whose length the heading gave, so the number of blocks matches it as long
  // as dumping a channel does not register or unregister one.
  for (auto *chan : smartlist_items<channel_t>(channel_list(CHANNEL_LIST_ALL)))
    channel_dump_statistics(chan, severity);
  log_fn(severity, LD_GENERAL, "Done spamming about channels now");
}

// The listener's counterpart of channel_dump_statistics. A listener carries no cells or circuits
// itself, so its one traffic figure is the number of incoming channels it has accepted.
void channel_listener_dump_statistics(channel_listener_t *listener,
                                      int severity) {
  vek_assert(listener);
  const time_t now = approx_time();
  const unsigned long id = ul(listener->global_identifier);
  log_fn(severity, LD_GENERAL,
         "Channel listener %lu (at %p) with transport %s is in state %s (%d)",
         id, static_cast<void *>(listener),
         channel_listener_describe_transport(listener),
         channel_listener_state_to_string(listener->state),
         int(listener->state));
  log_fn(severity, LD_GENERAL,
         " * Channel listener %lu was created at %lu (%lu seconds ago) and "
         "last active at %lu (%lu seconds ago)",
         id, ul(uint64_t(listener->timestamp_created)),
         ago(now, listener->timestamp_created),
         ul(uint64_t(listener->timestamp_active)),
         ago(now, listener->timestamp_active));
  log_fn(severity, LD_GENERAL,
         " * Channel listener %lu last accepted an incoming channel at %lu "
         "(%lu seconds ago) and has accepted %lu channels in total",
         id, ul(uint64_t(listener->timestamp_accepted)),
         ago(now, listener->timestamp_accepted), ul(listener->n_accepted));
  // The first two tests keep the age positive, as for channels; the third keeps the rate above
  // zero, because the interval form below divides by it.
  if (listener->timestamp_created > 0 && listener->timestamp_created < now &&
      listener->n_accepted > 0) {
    const double rate = double(listener->n_accepted) /
                        double(now - listener->timestamp_created);
    // Six channels accepted in 3600 seconds give a rate of about 0.0017, logged as 600 seconds
    // between incoming channels; 7200 in the same time are logged as 2 per second.
    if (rate >= 1.0)
      log_fn(severity, LD_GENERAL,
             " * Channel listener %lu has averaged %f incoming channels per "
             "second",
             id, rate);
    else
      log_fn(severity, LD_GENERAL,
             " * Channel listener %lu has averaged %f seconds between "
             "incoming channels",
             id, 1.0 / rate);
  }
  // Last, so that the transport's own lines follow the generic ones of the same listener.
  channel_listener_dump_transport_statistics(listener, severity);
}

void channel_listener_dumpstats(int severity) {
  // Listeners have registry lists of their own, so this message says nothing about whether
  // channels exist.
  if (channel_listener_list_len(CHANNEL_LIST_ALL) == 0) {
    log_fn(severity, LD_GENERAL, "No channel listeners to dump");
    return;
  }
  log_fn(severity, LD_GENERAL,
         "Dumping statistics about %d channel listeners:",
         channel_listener_list_len(CHANNEL_LIST_ALL));
  log_fn(severity, LD_GENERAL,
         "%d are active and %d are done and waiting for cleanup",
         channel_listener_list_len(CHANNEL_LIST_ACTIVE),
         channel_listener_list_len(CHANNEL_LIST_FINISHED));
  for (auto *listener : smartlist_items<channel_listener_t>(
           channel_listener_list(CHANNEL_LIST_ALL)))
    channel_listener_dump_statistics(listener, severity);
  log_fn(severity, LD_GENERAL, "Done spamming about channel listeners now");
}
