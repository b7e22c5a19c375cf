// Link padding: the once-a-second decision, the padding timer and cell,
// and the PADDING_NEGOTIATE exchange.
#include "core/or/padding/channelpadding.h"
#include "core/or/padding/channelpadding_internal.h"

#include <sys/time.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "core/mainloop/connection_st.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/routermode.h"
#include "feature/stats/rephist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/timers.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/time/compat_time.h"
#include "quenlet/channelpadding_negotiation.h"

namespace {

// Turns silence on a channel into PADDING cells. channelpadding_decide_to_pad_channel filters out
// channels that must not pad, asks for the time left until a randomly drawn deadline, and then
// sends at once, arms the channel's timer or leaves the matter to the next call. The deadline
// stays in next_padding_time between calls, where zero means none is drawn.
// pending_padding_callback marks a pad in progress, so that no second one is started. The timer
// callback reaches its channel through a handle, since the channel may be gone by then.
constexpr uint8_t CHANNELPADDING_COMMAND_STOP = 1;
constexpr uint8_t CHANNELPADDING_COMMAND_START = 2;
// Padding negotiation exists from this link protocol on.
constexpr uint16_t MIN_LINK_PROTO_FOR_NEGOTIATION = 5;
// Timeouts never exceed a minute.
constexpr int MAX_PADDING_TIMEOUT_MS = 60000;
// A pad due this far ahead is decided again next second.
constexpr int64_t DECIDE_AGAIN_MS = 1100;
// A pad later than this is counted as beyond the allowed window.
constexpr int64_t ALLOWED_LATENESS_MS = 140500;

// The consensus parameters, cached.
struct padding_params_t {
  // These initial values equal the defaults passed in channelpadding_new_consensus_params, so
  // padding behaves the same before the first call as with a consensus that sets none of them.
  // Change the two places together.
  int ito_low = 1500;
  int ito_high = 9500;
  int ito_low_reduced = 9000;
  int ito_high_reduced = 14000;
  int conntimeout_relays = 3600;
  int conntimeout_clients = 1800;
  bool pad_before_usage = true;
  bool pad_relays = false;
  bool pad_single_onion = true;
};
padding_params_t pad_params;

// Timers armed and not yet fired; late pads beyond the allowed window.
uint64_t total_timers_pending = 0;
uint64_t late_pad_sum_ms = 0;
uint64_t late_pad_count = 0;
bool heartbeat_logged = false;

bool coarse_is_zero(const monotime_coarse_t &t) {
  return t.sec == 0 && t.nsec == 0;
}

int64_t coarse_to_msec(const monotime_coarse_t &t) {
  return t.sec * 1000 + t.nsec / 1000000;
}

monotime_coarse_t coarse_from_msec(int64_t msec) {
  return monotime_coarse_t{msec / 1000, (msec % 1000) * 1000000};
}

int64_t coarse_now_msec(void) {
  monotime_coarse_t now;
  monotime_coarse_get(&now);
  return coarse_to_msec(now);
}

// The negotiated link protocol of CHAN's connection; 0 when unknown.
uint16_t link_proto_of(const channel_t *chan) {
  if (chan->magic != TLS_CHAN_MAGIC) return 0;
  const or_connection_t *conn = channel_tls_from_base_const(chan)->conn;
  return conn ? conn->link_proto : 0;
}

// A channel without a circuitmux counts as busy, so it gets no padding and the null mux is not
// read.
bool has_pending_cells(channel_t *chan) {
  return !chan->cmux || channel_has_queued_writes(chan) ||
         circuitmux_num_cells(chan->cmux) > 0;
}

bool peer_is_public_relay(channel_t *chan) {
  return public_server_mode(get_options()) && !channel_is_client(chan) &&
         connection_or_digest_is_known_relay(chan->identity_digest);
}

// Sends PADDING_NEGOTIATE with COMMAND and the range: 0 when CHAN took it.
int send_negotiate(channel_t *chan, uint8_t command, uint16_t low_ms,
                   uint16_t high_ms) {
  // An unknown protocol is 0 and fails here too, so callers need not look at the link first.
  if (link_proto_of(chan) < MIN_LINK_PROTO_FOR_NEGOTIATION) {
    log_debug(LD_OR,
              "Not sending PADDING_NEGOTIATE on channel %lu: its link "
              "protocol is older than 5.",
              channel_log_id(chan));
    return -1;
  }
  channelpadding_negotiate_t body = {};
  body.version = 0;
  body.command = command;
  body.ito_low_ms = low_ms;
  body.ito_high_ms = high_ms;
  cell_t cell = {};
  cell.circ_id = 0;
  cell.command = CELL_PADDING_NEGOTIATE;
  if (channelpadding_negotiate_encode(cell.payload, CELL_PAYLOAD_SIZE,
                                      &body) < 0)
    return -1;
  vek_assert(chan->write_cell);
  return chan->write_cell(chan, &cell) > 0 ? 0 : -1;
}

// Deadline of the next pad, drawn when not yet computed: -2 when padding
// is disabled by zero timeouts, else 0 with the deadline set.
int compute_next_padding_time(channel_t *chan) {
  int low = pad_params.ito_low;
  int high = pad_params.ito_high;
  if (low == 0 && high == 0) return -2;
  // Both ends must be nonzero for the channel's own range to count. A stored 3000 to 5000 against
  // the consensus 1500 to 9500 gives 3000 to 9500, so a channel can lengthen the wait but not
  // shorten it.
  if (chan->padding_timeout_low_ms && chan->padding_timeout_high_ms) {
    // The consensus values are a floor.
    low = std::max(low, int(chan->padding_timeout_low_ms));
    high = std::max(high, int(chan->padding_timeout_high_ms));
  }
  int timeout = low;
  // Taking the larger of two draws favours longer waits. Each draw is below the spread, so high
  // itself is not reached: with 1500 and 9500, draws of 2000 and 5000 give 1500 + 5000 = 6500 ms.
  // Equal bounds skip the draw, which needs a nonzero range.
  if (high > low) {
    const unsigned spread = unsigned(high - low);
    timeout = low + std::max(crypto_rand_int(spread), crypto_rand_int(spread));
  }
  if (timeout == 0) return -2;
  // The wait counts from timestamp_xfer, not from the moment of the draw: 100000 ms there and a
  // timeout of 6500 make the pad due at 106500.
  chan->next_padding_time =
      coarse_from_msec(coarse_to_msec(chan->timestamp_xfer) + timeout);
  return 0;
}

void note_late_pad(int64_t late_ms) {
  log_info(LD_OR,
           "Channel padding delay of %" PRId64
           "ms occurred in the past that exceeded the allowed time window.",
           late_ms);
  late_pad_sum_ms += uint64_t(late_ms);
  ++late_pad_count;
}

void channelpadding_send_padding_callback(vek_timer_t *, void *arg,
                                          const monotime_t *) {
  auto *handle = static_cast<channel_handle_t *>(arg);
  channel_t *chan = channel_handle_get(handle);
  // Opening and maintenance states are let through so that
  // channelpadding_send_padding_cell_for_callback can clear the pending bit; it sends on open
  // channels only.
  if (!chan || (chan->state != CHANNEL_STATE_OPENING &&
                chan->state != CHANNEL_STATE_OPEN &&
                chan->state != CHANNEL_STATE_MAINT)) {
    log_info(LD_OR, "Channel closed while waiting for timer.");
  } else {
    if (chan->magic == TLS_CHAN_MAGIC) {
      const or_connection_t *conn = channel_tls_from_base(chan)->conn;
      if (conn) vek_assert(conn->base_.magic == OR_CONNECTION_MAGIC);
    }
    channelpadding_send_padding_cell_for_callback(chan);
  }
  // This runs on both branches, because the timer has fired whether or not its channel still
  // exists.
  --total_timers_pending;
  rep_hist_padding_count_timers(total_timers_pending);
}

channelpadding_decision_t channelpadding_schedule_padding(channel_t *chan,
                                                          int64_t in_ms) {
  vek_assert(!chan->pending_padding_callback);
  if (in_ms <= 0) {
    // The bit is set even though no timer is armed, because
    // channelpadding_send_padding_cell_for_callback refuses to run without it.
    chan->pending_padding_callback = 1;
    channelpadding_send_padding_cell_for_callback(chan);
    return PAD_DECISION_SENT;
  }
  if (!chan->padding_timer_handle)
    chan->padding_timer_handle = channel_handle_new(chan);
  if (!chan->padding_timer) {
    chan->padding_timer = timer_new(channelpadding_send_padding_callback,
                                    chan->padding_timer_handle);
  } else {
    timer_set_cb(chan->padding_timer, channelpadding_send_padding_callback,
                 chan->padding_timer_handle);
  }
  // Splits the wait for the timer: 1099 ms becomes 1 s and 99000 microseconds.
  const timeval delay = {time_t(in_ms / 1000),
                         suseconds_t((in_ms % 1000) * 1000)};
  timer_schedule(chan->padding_timer, &delay);
  ++total_timers_pending;
  rep_hist_padding_count_timers(total_timers_pending);
  chan->pending_padding_callback = 1;
  return PAD_DECISION_SCHEDULED;
}

bool channel_is_in_use(const channel_t *chan) {
  return chan->channel_usage == CHANNEL_USED_FOR_USER_TRAFFIC ||
         (chan->channel_usage == CHANNEL_USED_FOR_FULL_CIRCS &&
          pad_params.pad_before_usage);
}

}  // namespace

int64_t channelpadding_compute_time_until_pad_for_netflow(channel_t *chan) {
  // A deadline already drawn is kept, because a new draw at each decision would keep moving it.
  if (coarse_is_zero(chan->next_padding_time) &&
      compute_next_padding_time(chan) < 0)
    return -2;
  const int64_t d = coarse_to_msec(chan->next_padding_time) - coarse_now_msec();
  // Draws are capped at a minute, so a greater distance points to clock trouble. Returning 0 pads
  // at once instead of leaving the channel silent until that far deadline.
  if (d > MAX_PADDING_TIMEOUT_MS) {
    IF_BUG_ONCE(d > MAX_PADDING_TIMEOUT_MS) {
      log_warn(LD_BUG,
               "Channel padding timeout scheduled %" PRId64
               "ms in the future. Did the monotonic clock just jump?",
               d);
    }
    return 0;
  }
  // With a deadline at 106500 ms, a call at 102000 sees 4500 and returns -1, while one at 105600
  // sees 900 and returns it for the timer. The limit is a little more than the one-second step, so
  // a slightly late next call does not miss the deadline.
  if (d >= DECIDE_AGAIN_MS) return -1;
  if (d >= 0) return d;
  if (d <= -(ALLOWED_LATENESS_MS + 1)) note_late_pad(-d);
  return 0;
}

void channelpadding_send_padding_cell_for_callback(channel_t *chan) {
  if (!chan || chan->state != CHANNEL_STATE_OPEN) {
    if (chan) chan->pending_padding_callback = 0;
    log_info(LD_OR,
             "Scheduled a netflow padding cell, but connection already "
             "closed.");
    return;
  }
  // The caller must have set the bit. Clearing it next, before the other ways out, lets a later
  // decision schedule again even when no cell is sent.
  if (BUG(chan->pending_padding_callback == 0)) return;
  chan->pending_padding_callback = 0;
  if (coarse_is_zero(chan->next_padding_time) || has_pending_cells(chan)) {
    // A cell went out or waits: it is the padding.
    chan->next_padding_time = monotime_coarse_t{};
    return;
  }
  const int64_t now = coarse_now_msec();
  // Both are hidden with the client's addresses under SafeLogging.
  const char *peer = safe_str_client_opts(nullptr, channel_describe_peer(chan));
  const char *id =
      safe_str_client_opts(nullptr, hex_str(chan->identity_digest, DIGEST_LEN));
  log_info(LD_OR,
           "Sending netflow keepalive on %lu to %s (%s) after %" PRId64
           " ms. Delta %" PRId64 "ms",
           channel_log_id(chan), peer, id,
           now - coarse_to_msec(chan->timestamp_xfer),
           now - coarse_to_msec(chan->next_padding_time));
  // Clearing the deadline makes the next decision draw a fresh one. The log line above reads the
  // old value, so it has to come first.
  chan->next_padding_time = monotime_coarse_t{};
  cell_t cell = {};
  cell.circ_id = 0;
  cell.command = CELL_PADDING;
  vek_assert(chan->write_cell);
  chan->write_cell(chan, &cell);
}

// Deadlines already drawn and timers already armed stay as they are; new timeouts apply from the
// next draw.
void channelpadding_new_consensus_params(const networkstatus_t *ns) {
  auto param = [ns](const char *name, int def, int lo, int hi) {
    return int(networkstatus_get_param(ns, name, def, lo, hi));
  };
  pad_params.ito_low = param("nf_ito_low", 1500, 0, 60000);
  // The low value just read is the lower limit for the high one, so it must be read first to keep
  // the range from being inverted.
  pad_params.ito_high = param("nf_ito_high", 9500, pad_params.ito_low, 60000);
  pad_params.ito_low_reduced = param("nf_ito_low_reduced", 9000, 0, 60000);
  pad_params.ito_high_reduced =
      param("nf_ito_high_reduced", 14000, pad_params.ito_low_reduced, 60000);
  pad_params.conntimeout_relays =
      param("nf_conntimeout_relays", 3600, 60, 604800);
  pad_params.conntimeout_clients =
      param("nf_conntimeout_clients", 1800, 60, 86400);
  pad_params.pad_before_usage = param("nf_pad_before_usage", 1, 0, 1) != 0;
  pad_params.pad_relays = param("nf_pad_relays", 0, 0, 1) != 0;
  pad_params.pad_single_onion = param("nf_pad_single_onion", 1, 0, 1) != 0;
}

channelpadding_decision_t channelpadding_decide_to_pad_channel(
    channel_t *chan) {
  const or_options_t *options = get_options();
  if (chan->state != CHANNEL_STATE_OPEN || !channel_is_in_use(chan))
    return PAD_DECISION_NONE;
  if (chan->pending_padding_callback) return PAD_DECISION_ALREADY_SCHEDULED;
  // ConnectionPadding set to 1 pads even where padding was not negotiated; with other values the
  // negotiated bit decides.
  if (!chan->padding_negotiated && options->ConnectionPadding != 1)
    return PAD_DECISION_NONE;
  if (hs_service_allow_non_anonymous_connection(options) &&
      !pad_params.pad_single_onion) {
    // The channel may still carry the negotiated bit here. Switching it off also clears the bit,
    // so the peer is not told again at each decision.
    if (chan->padding_negotiated) channelpadding_disable_padding_on_channel(chan);
    return PAD_DECISION_NONE;
  }
  if (has_pending_cells(chan)) return PAD_DECISION_LATER;
  // This applies only when this process is itself a public relay; a client's link to a known relay
  // still pads.
  if (peer_is_public_relay(chan) && !pad_params.pad_relays)
    return PAD_DECISION_NONE;
  const int64_t in_ms = channelpadding_compute_time_until_pad_for_netflow(chan);
  if (in_ms == -2) return PAD_DECISION_NONE;
  if (in_ms == -1) return PAD_DECISION_LATER;
  return channelpadding_schedule_padding(chan, in_ms);
}

int channelpadding_update_padding_for_channel(
    channel_t *chan, const channelpadding_negotiate_t *pad) {
  const or_options_t *options = get_options();
  if (pad->version != 0) {
    static ratelim_t version_limit = ratelim_init(600);
    log_fn_ratelim(&version_limit, get_protocol_warning_severity_level(),
                   LD_PROTOCOL,
                   "Got a PADDING_NEGOTIATE cell with an unknown version. "
                   "Ignoring.");
    return -1;
  }
  // Relays may not switch off or weaken a client's padding.
  if ((options->BridgeRelay &&
       connection_or_digest_is_known_relay(chan->identity_digest)) ||
      !options->ORPort_set) {
    static ratelim_t relay_limit = ratelim_init(600);
    log_fn_ratelim(&relay_limit, get_protocol_warning_severity_level(),
                   LD_PROTOCOL,
                   "Got a PADDING_NEGOTIATE from relay at %s (%s). This "
                   "should not happen.",
                   escaped_safe_str(channel_describe_peer(chan)),
                   hex_str(chan->identity_digest, DIGEST_LEN));
    return -1;
  }
  // A command other than START switches padding off, unknown values included. The timeouts below
  // are stored in either case.
  chan->padding_negotiated = pad->command == CHANNELPADDING_COMMAND_START;
  // The peer cannot ask for less than ito_low, and high is raised to low so the stored range stays
  // ordered. With ito_low at 1500, a request of 1000 to 800 becomes 1500 to 1500; 65535 is cut to
  // 60000, which still fits 16 bits.
  const int low = std::min(MAX_PADDING_TIMEOUT_MS,
                           std::max(pad_params.ito_low, int(pad->ito_low_ms)));
  const int high =
      std::min(MAX_PADDING_TIMEOUT_MS, std::max(low, int(pad->ito_high_ms)));
  chan->padding_timeout_low_ms = uint16_t(low);
  chan->padding_timeout_high_ms = uint16_t(high);
  log_info(LD_OR, "Negotiated padding=%d, lo=%d, hi=%d on %lu",
           int(chan->padding_negotiated), low, high, channel_log_id(chan));
  return 1;
}

int channelpadding_send_enable_command(channel_t *chan, uint16_t low_ms,
                                       uint16_t high_ms) {
  return send_negotiate(chan, CHANNELPADDING_COMMAND_START, low_ms, high_ms);
}

int channelpadding_send_disable_command(channel_t *chan) {
  return send_negotiate(chan, CHANNELPADDING_COMMAND_STOP, 0, 0);
}

void channelpadding_disable_padding_on_channel(channel_t *chan) {
  // The bit is cleared whether or not the command can be sent, so an old link protocol does not
  // keep it set.
  chan->padding_negotiated = 0;
  channelpadding_send_disable_command(chan);
}

void channelpadding_reduce_padding_on_channel(channel_t *chan) {
  // The peer stops padding toward us; our own padding keeps its bit.
  if (chan->padding_negotiated) channelpadding_send_disable_command(chan);
  // These work through the maximum in compute_next_padding_time: at the defaults, 9000 to 14000
  // replaces the consensus 1500 to 9500. A deadline already drawn does not change.
  chan->padding_timeout_low_ms = uint16_t(pad_params.ito_low_reduced);
  chan->padding_timeout_high_ms = uint16_t(pad_params.ito_high_reduced);
  log_info(LD_OR, "Reduced padding on channel %lu: lo=%d, hi=%d",
           channel_log_id(chan), int(chan->padding_timeout_low_ms),
           int(chan->padding_timeout_high_ms));
}

int channelpadding_get_circuits_available_timeout(void) {
  const or_options_t *options = get_options();
  int timeout = options->CircuitsAvailableTimeout;
  if (!timeout) {
    // With the default 1800 the result lies between 1800 and 3599 seconds;
    // ReducedConnectionPadding makes the base 900 and the result 900 to 1799. A nonzero
    // CircuitsAvailableTimeout is not halved. The parameter is at least 60, so the base stays
    // positive for the draw below.
    timeout = pad_params.conntimeout_clients;
    if (options->ReducedConnectionPadding) timeout /= 2;
  }
  // The option and the parameter are both bounded well below INT_MAX / 2.
  timeout += crypto_rand_int(unsigned(timeout));
  vek_assert(timeout >= 0);
  return timeout;
}

void channelpadding_log_heartbeat(void) {
  // The nonzero count guards the division. Sum and count are reset together, so each line averages
  // only the delays noted since the one before.
  if (late_pad_count) {
    log_notice(LD_OR,
               "Average channel padding delay of delays that exceeded the "
               "allowed time window since %s: %" PRIu64
               "ms (Number of delays: %" PRIu64 ")",
               heartbeat_logged ? "previous heartbeat" : "startup",
               late_pad_sum_ms / late_pad_count, late_pad_count);
    late_pad_sum_ms = 0;
    late_pad_count = 0;
  }
  heartbeat_logged = true;
}
