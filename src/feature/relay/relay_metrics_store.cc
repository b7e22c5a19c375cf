// The relay's metrics store, emptied and refilled from the live counters
// on every scrape.
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "app/config/config.h"
#include "core/mainloop/cell_stats.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/flow/congestion_control_flow.h"
#include "core/or/flow/congestion_control_vegas.h"
#include "core/or/conn_type.h"
#include "core/or/dos/dos.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/hs/hs_dos.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/relay_metrics.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "feature/stats/rephist.h"
#include "lib/err/util_bug.h"
#include "lib/metrics/metrics_store.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Null until relay_metrics_init. Every row written below goes into this store, so the fill
// functions may run only while it exists.
metrics_store_t *the_store = nullptr;
smartlist_t *the_store_list = nullptr;  // holds THE_STORE

using label_t = std::pair<const char *, const char *>;

// A counter reads at most INT64_MAX.
int64_t capped(uint64_t value) {
  // The comparison is made unsigned, before the cast: a value of 2^63 reads INT64_MAX instead of
  // turning negative.
  return value > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(value);
}

// One family being filled: each row() is one entry.
class family {
 public:
  // Only the pointers are kept, so the name and help text must outlive the object; the callers
  // here pass string literals. Nothing reaches the store until row() is called, so a family
  // without rows does not appear.
  family(metrics_type_t type, const char *name, const char *help)
      : type_(type), name_(name), help_(help) {}
  void row(std::initializer_list<label_t> labels, int64_t value) const {
    // Each call adds a new entry, even for labels used before, which is why the store has to be
    // emptied between two fills.
    metrics_store_entry_t *entry =
        metrics_store_add(the_store, type_, name_, help_, 0, nullptr);
    for (const label_t &label : labels)
      metrics_store_entry_add_label(
          entry, metrics_format_label(label.first, label.second));
    metrics_store_entry_update(entry, value);
  }
  // Takes the unsigned counters. A plain int or bool would fit both overloads equally well and not
  // compile, so callers with such values cast them to int64_t.
  void row(std::initializer_list<label_t> labels, uint64_t value) const {
    // capped() returns int64_t, so this picks the signed overload and does not call itself.
    row(labels, capped(value));
  }

 private:
  metrics_type_t type_;
  const char *name_;
  const char *help_;
};

constexpr metrics_type_t counter = METRICS_TYPE_COUNTER;
constexpr metrics_type_t gauge = METRICS_TYPE_GAUGE;

// The sums are globals kept up elsewhere; one row is written for each subsystem, also when nothing
// was freed.
void fill_oom() {
  const family f(counter, "vek_relay_load_oom_bytes_total",
                 "Total number of bytes the OOM has freed by subsystem");
  f.row({{"subsys", "cell"}}, oom_stats_n_bytes_removed_cell);
  f.row({{"subsys", "dns"}}, oom_stats_n_bytes_removed_dns);
  f.row({{"subsys", "geoip"}}, oom_stats_n_bytes_removed_geoip);
  f.row({{"subsys", "hsdir"}}, oom_stats_n_bytes_removed_hsdir);
}

void fill_onionskins() {
  const family f(counter, "vek_relay_load_onionskins_total",
                 "Total number of onionskins handled");
  // The position in this list is the handshake type number passed to rephist, so the order is
  // fixed: t = 2 reads the counters shown as "ntor". A further type needs both a name here and a
  // higher loop bound.
  const char *const types[] = {"tap", "fast", "ntor", "ntor_v3"};
  for (uint16_t t = 0; t < 4; ++t) {
    f.row({{"type", types[t]}, {"action", "processed"}},
          rep_hist_get_circuit_n_handshake_assigned(t));
    f.row({{"type", types[t]}, {"action", "dropped"}},
          rep_hist_get_circuit_n_handshake_dropped(t));
  }
}

void fill_sockets() {
  const family f(gauge, "vek_relay_load_socket_total",
                 "Total number of sockets");
  f.row({{"state", "opened"}}, int64_t(get_n_open_sockets()));
  // The row without labels is the limit on sockets, not the sum of the labelled rows.
  f.row({}, int64_t(get_max_sockets()));
}

// One row for each direction of the global bucket, counting how often its limit was reached.
void fill_rate_limits() {
  const family f(counter, "vek_relay_load_global_rate_limit_reached_total",
                 "Total number of global connection bucket limit reached");
  f.row({{"side", "read"}}, rep_hist_get_n_read_limit_reached());
  f.row({{"side", "write"}}, rep_hist_get_n_write_limit_reached());
}

void fill_dns() {
  // A family with a single unlabelled row needs no name of its own: the temporary writes its row
  // and is gone.
  family(counter, "vek_relay_exit_dns_query_total",
         "Total number of DNS queries done by this relay")
      .row({}, rep_hist_get_n_dns_request());
  const family f(counter, "vek_relay_exit_dns_error_total",
                 "Total number of DNS errors encountered by this relay");
  // The codes jump from 5 to 65, so each label is paired with its code instead of being found by
  // position. Code 0 is listed as "success", so not every row of this family stands for a failure.
  constexpr std::pair<const char *, uint8_t> reasons[] = {
      {"success", 0},    {"format", 1},     {"serverfailed", 2},
      {"notexist", 3},   {"notimpl", 4},    {"refused", 5},
      {"truncated", 65}, {"unknown", 66},   {"vek_timeout", 67},
      {"shutdown", 68},  {"cancel", 69},    {"nodata", 70}};
  for (const auto &[reason, code] : reasons)
    f.row({{"reason", reason}}, rep_hist_get_n_dns_error(0, code));
}

void fill_tcp_exhaustion() {
  family(counter, "vek_relay_load_tcp_exhaustion_total",
         "Total number of times we ran out of TCP ports")
      .row({}, rep_hist_get_n_tcp_exhaustion());
}

// The connection types reported: 3 to 20 without 10 (unused).
template <typename Fn>
void for_each_conn_type(Fn fn) {
  // The upper bound is included. With types 3 to 20 less the unused 10, the callback runs 17
  // times.
  for (int type = CONN_TYPE_OR_LISTENER; type <= CONN_TYPE_MAX_; ++type)
    if (type != 10)
      fn(unsigned(type), conn_type_to_string(type));
}

void fill_connections() {
  constexpr std::pair<const char *, int> families[] = {{"ipv4", AF_INET},
                                                       {"ipv6", AF_INET6}};
  const family total(counter, "vek_relay_connections_total",
                     "Total number of created/rejected connections");
  // Each type gets six rows: created for two directions and two address families, then rejected
  // for two address families. Over 17 types that makes 102 rows, all written even when they are 0.
  for_each_conn_type([&](unsigned type, const char *name) {
    for (bool received : {false, true})
      for (const auto &[label, af] : families)
        total.row({{"type", name},
                   {"direction", received ? "received" : "initiated"},
                   {"state", "created"},
                   {"family", label}},
                  rep_hist_get_conn_created(received, type, af));
    // Only incoming connections have a rejected count, so the direction label is fixed here.
    for (const auto &[label, af] : families)
      total.row({{"type", name},
                 {"direction", "received"},
                 {"state", "rejected"},
                 {"family", label}},
                rep_hist_get_conn_rejected(type, af));
  });
  const family open(gauge, "vek_relay_connections",
                    "Total number of opened connections");
  // The gauge has four rows for each type, 68 in all, and no rejected state.
  for_each_conn_type([&](unsigned type, const char *name) {
    for (bool received : {false, true})
      for (const auto &[label, af] : families)
        open.row({{"type", name},
                  {"direction", received ? "received" : "initiated"},
                  {"state", "opened"},
                  {"family", label}},
                 rep_hist_get_conn_opened(received, type, af));
  });
}

void fill_streams() {
  const family f(counter, "vek_relay_streams_total",
                 "Total number of streams");
  // The counters are looked up by relay command, and the label spells that command's name; each
  // row must keep the two in step.
  f.row({{"type", "BEGIN"}}, rep_hist_get_exit_stream_seen(RELAY_COMMAND_BEGIN));
  f.row({{"type", "BEGIN_DIR"}},
        rep_hist_get_exit_stream_seen(RELAY_COMMAND_BEGIN_DIR));
  f.row({{"type", "RESOLVE"}},
        rep_hist_get_exit_stream_seen(RELAY_COMMAND_RESOLVE));
}

void fill_congestion_control() {
  const family total(counter, "vek_relay_congestion_control_total",
                     "Congestion control related counters");
  // Here label_t holds two label values, for "state" and "action", and not a label's name and
  // value. The array is built anew on each call so that it takes the current numbers; making it
  // static would freeze those of the first scrape.
  const std::pair<label_t, uint64_t> counters[] = {
      {{"starvation", "rtt_reset"}, congestion_control_get_num_rtt_reset()},
      {{"clock_stalls", "rtt_skipped"},
       congestion_control_get_num_clock_stalls()},
      {{"flow_control", "xoff_num_sent"}, cc_stats_flow_num_xoff_sent},
      {{"flow_control", "xon_num_sent"}, cc_stats_flow_num_xon_sent},
      {{"cc_limits", "above_delta"}, cc_stats_vegas_above_delta},
      {{"cc_limits", "above_ss_cwnd_max"}, cc_stats_vegas_above_ss_cwnd_max},
      {{"cc_limits", "below_ss_inc_floor"},
       cc_stats_vegas_below_ss_inc_floor},
      {{"cc_circuits", "circs_created"}, cc_stats_circs_created},
      {{"cc_circuits", "circs_closed"}, cc_stats_circs_closed},
      {{"cc_circuits", "circs_exited_ss"}, cc_stats_vegas_circ_exited_ss},
  };
  for (const auto &[labels, value] : counters)
    total.row({{"state", labels.first}, {"action", labels.second}}, value);

  const family now(gauge, "vek_relay_congestion_control",
                   "Congestion control related gauges");
  // These are doubles, unlike the counters above, and can't be passed to row() as they are. The
  // pairs are again the values of the "state" and "action" labels.
  const std::pair<label_t, double> averages[] = {
      {{"slow_start_exit", "cwnd"}, cc_stats_vegas_exit_ss_cwnd_ma},
      {{"slow_start_exit", "bdp"}, cc_stats_vegas_exit_ss_bdp_ma},
      {{"slow_start_exit", "inc"}, cc_stats_vegas_exit_ss_inc_ma},
      {{"on_circ_close", "cwnd"}, cc_stats_circ_close_cwnd_ma},
      {{"on_circ_close", "ss_cwnd"}, cc_stats_circ_close_ss_cwnd_ma},
      {{"buffers", "xon_outbuf"}, cc_stats_flow_xon_outbuf_ma},
      {{"buffers", "xoff_outbuf"}, cc_stats_flow_xoff_outbuf_ma},
      {{"cc_backoff", "chan_blocked_pct"}, cc_stats_vegas_csig_blocked_ma},
      {{"cc_backoff", "gamma_drop"}, cc_stats_vegas_gamma_drop_ma},
      {{"cc_backoff", "delta_drop"}, cc_stats_vegas_delta_drop_ma},
      {{"cc_backoff", "ss_chan_blocked_pct"},
       cc_stats_vegas_ss_csig_blocked_ma},
      {{"cc_cwnd_update", "alpha_pct"}, cc_stats_vegas_csig_alpha_ma},
      {{"cc_cwnd_update", "beta_pct"}, cc_stats_vegas_csig_beta_ma},
      {{"cc_cwnd_update", "delta_pct"}, cc_stats_vegas_csig_delta_ma},
      {{"cc_estimates", "ss_queue"}, cc_stats_vegas_ss_queue_ma},
      {{"cc_estimates", "queue"}, cc_stats_vegas_queue_ma},
      {{"cc_estimates", "bdp"}, cc_stats_vegas_bdp_ma},
  };
  // Rounds to the nearest whole number, with halves away from zero: 2.5 is shown as 3 and 0.4 as
  // 0. The cast then settles which row() overload is taken.
  for (const auto &[labels, value] : averages)
    now.row({{"state", labels.first}, {"action", labels.second}},
            int64_t(std::llround(value)));
}

void fill_dos() {
  const family f(counter, "vek_relay_dos_total",
                 "Denial of Service defenses related counters");
  // Gathers counts from several modules under one "type" label: the DoS getters, two circuit-queue
  // globals and the onion-service introduction defense. Like the congestion tables, it must be
  // rebuilt on each call to show current numbers.
  const std::pair<const char *, uint64_t> rows[] = {
      {"circuit_rejected", dos_get_num_cc_rejected()},
      {"circuit_killed_max_cell", stats_n_circ_max_cell_reached},
      {"circuit_killed_max_cell_outq", stats_n_circ_max_cell_outq_reached},
      {"marked_address", dos_get_num_cc_marked_addr()},
      {"marked_address_maxq", dos_get_num_cc_marked_addr_maxq()},
      {"conn_rejected", dos_get_num_conn_addr_connect_rejected()},
      {"concurrent_conn_rejected", dos_get_num_conn_addr_rejected()},
      {"single_hop_refused", dos_get_num_single_hop_refused()},
      {"introduce2_rejected", hs_dos_get_intro2_rejected_count()},
      {"stream_rejected", dos_get_num_stream_rejected()},
      {"begindir_rejected", dos_get_num_begindir_rejected()},
      {"begindir_rate_rejected", dos_get_num_begindir_rate_rejected()},
      {"begindir_hsdir_rejected", dos_get_num_begindir_hsdir_rejected()},
  };
  for (const auto &[type, value] : rows)
    f.row({{"type", type}}, value);
}

// Both rows are running byte totals, so a rate comes from the difference between two scrapes.
void fill_traffic() {
  const family f(counter, "vek_relay_traffic_bytes", "Traffic related counters");
  f.row({{"direction", "read"}}, get_bytes_read());
  f.row({{"direction", "written"}}, get_bytes_written());
}

void fill_flags() {
  const family f(gauge, "vek_relay_flag", "Relay flags from consensus");
  const char *id = router_get_my_id_digest();
  // Any link of this chain may be missing: no identity digest yet, no node for it, or a node
  // without a consensus entry. Each case ends with rs null.
  const node_t *node = id ? node_get_by_id(id) : nullptr;
  const routerstatus_t *rs = node ? node->rs : nullptr;
  // Each test checks rs before reading it, so a null rs gives false for all nine flags. The rows
  // are still written, which keeps the set of series the same whether or not the relay is listed.
  const std::pair<const char *, bool> flags[] = {
      {"Fast", rs && rs->is_fast},
      {"Exit", rs && rs->is_exit},
      {"Authority", rs && rs->is_authority},
      {"Stable", rs && rs->is_stable},
      {"HSDir", rs && rs->is_hs_dir},
      {"Running", rs && rs->is_flagged_running},
      {"V2Dir", rs && rs->is_v2_dir},
      {"Sybil", rs && rs->is_sybil},
      {"Guard", rs && rs->is_possible_guard},
  };
  // A set flag becomes 1 and a cleared one 0; the cast is needed because a bool would fit both
  // row() overloads.
  for (const auto &[type, set] : flags)
    f.row({{"type", type}}, int64_t(set));
}

void fill_circuits() {
  // The value is the length of the global circuit list; the state of the single circuits is not
  // looked at.
  family(gauge, "vek_relay_circuits_total", "Total number of circuits")
      .row({{"state", "opened"}},
           int64_t(smartlist_len(circuit_get_global_list())));
}

void fill_signing_cert_expiry() {
  // Returning early leaves the whole family out. A row of 0 would instead read as an expiry at the
  // start of 1970.
  if (!get_options()->OfflineMasterKey)
    return;
  const vek_cert_t *cert = get_master_signing_key_cert();
  if (!cert)
    return;
  family(gauge, "vek_relay_signing_cert_expiry_timestamp",
         "Timestamp at which the current online keys will expire")
      .row({}, int64_t(cert->valid_until));
}

void fill_hs_outcomes() {
  const family est_rend(counter, "vek_relay_est_rend_total",
                        "Total number of EST_REND cells we received");
  // Labels are found by enum value, so they must stand in the order of relay_est_rend_action_t:
  // index 3 is EST_REND_MALFORMED and "malformed". The loops here run to the enum's count and not
  // to the array's length, so a new action needs its label at the same position.
  const char *const est_rend_actions[] = {
      "success",   "unsuitable_circuit", "single_hop",
      "malformed", "duplicate_cookie",   "circuit_dead"};
  for (int i = 0; i < EST_REND_ACTION_COUNT_; ++i)
    est_rend.row({{"action", est_rend_actions[i]}},
                 relay_get_est_rend_action(relay_est_rend_action_t(i)));

  const family est_intro(counter, "vek_relay_est_intro_total",
                         "Total number of EST_INTRO cells we received");
  // The enums order their outcomes differently, so the lists can't be shared: "malformed" is index
  // 1 here but 3 for EST_REND.
  const char *const est_intro_actions[] = {"success", "malformed",
                                           "unsuitable_circuit",
                                           "circuit_dead"};
  for (int i = 0; i < EST_INTRO_ACTION_COUNT_; ++i)
    est_intro.row({{"action", est_intro_actions[i]}},
                  relay_get_est_intro_action(relay_est_intro_action_t(i)));

  const family intro1(counter, "vek_relay_intro1_total",
                      "Total number of INTRO1 cells we received");
  // Seven outcomes in the order of relay_intro1_action_t, where "circuit_dead" comes second and
  // not last as in the other three lists.
  const char *const intro1_actions[] = {
      "success",      "circuit_dead",   "malformed", "unknown_service",
      "rate_limited", "circuit_reused", "single_hop"};
  for (int i = 0; i < INTRO1_ACTION_COUNT_; ++i)
    intro1.row({{"action", intro1_actions[i]}},
               relay_get_intro1_action(relay_intro1_action_t(i)));

  const family rend1(counter, "vek_relay_rend1_total",
                     "Total number of REND1 cells we received");
  // Five outcomes in the order of relay_rend1_action_t. Together the four families of this
  // function write 6 + 4 + 7 + 5 = 22 rows.
  const char *const rend1_actions[] = {"success", "unsuitable_circuit",
                                       "malformed", "unknown_cookie",
                                       "circuit_dead"};
  for (int i = 0; i < REND1_ACTION_COUNT_; ++i)
    rend1.row({{"action", rend1_actions[i]}},
              relay_get_rend1_action(relay_rend1_action_t(i)));
}

void fill_cell_counters() {
  // Three families of one unlabelled row each; the first two read globals, the last asks rephist.
  family(counter, "vek_relay_destroy_cell_total",
         "Total number of DESTROY cell we received")
      .row({}, stats_n_destroy_cells_processed);
  family(counter, "vek_relay_circ_proto_violation_total",
         "Total number of circuit protocol violation")
      .row({}, circ_n_proto_violation);
  family(counter, "vek_relay_drop_cell_total",
         "Total number of DROP cell we received")
      .row({}, rep_hist_get_drop_cell_received_count());
}

void refill() {
  // Emptying comes first because row() only ever adds: without it a second scrape would show each
  // series twice. Nothing is lost, as the running totals live in their own modules and the store
  // holds only copies.
  metrics_store_reset(the_store);
  fill_oom();
  fill_onionskins();
  fill_sockets();
  fill_rate_limits();
  fill_dns();
  fill_tcp_exhaustion();
  fill_connections();
  fill_streams();
  fill_congestion_control();
  fill_dos();
  fill_traffic();
  fill_flags();
  fill_circuits();
  fill_signing_cert_expiry();
  fill_hs_outcomes();
  fill_cell_counters();
}

}  // namespace

void relay_metrics_init(void) {
  if (BUG(the_store))
    return;
  // The new store has no rows yet; they are first written when relay_metrics_get_stores is called.
  the_store = metrics_store_new();
}

void relay_metrics_free(void) {
  metrics_store_free(the_store);
  smartlist_free(the_store_list);
}

const smartlist_t *relay_metrics_get_stores(void) {
  if (!the_store)
    return nullptr;
  // The list is made on the first request and used again after that. It holds the pointer to the
  // store, so refilling the store needs no change to the list.
  if (!the_store_list) {
    the_store_list = smartlist_new();
    smartlist_add(the_store_list, the_store);
  }
  // Runs on each call, so the rows a caller got from an earlier call are replaced. The list itself
  // stays owned here and is freed in relay_metrics_free.
  refill();
  return the_store_list;
}
