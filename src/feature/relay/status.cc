// The heartbeat's lines, and the counters that only it reports.
#include "feature/relay/status.h"

#include <sys/socket.h>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/or_state_st.h"
#include "app/config/statefile.h"
#include "core/mainloop/cell_stats.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "core/or/padding/channelpadding.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/dos/dos.h"
#include "feature/dirclient/dirclient_response.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hs/hs_metrics.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/nodelist.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "feature/stats/geoip_stats.h"
#include "feature/stats/rephist.h"
#include "feature/stats/stats_file.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/vektls.h"

namespace {

// Connections by direction and family; never reset.
uint32_t n_incoming_ipv4 = 0, n_incoming_ipv6 = 0;
uint32_t n_outgoing_ipv4 = 0, n_outgoing_ipv6 = 0;

// Circuits closed for unrecognized cells since the last heartbeat.
uint32_t n_unrecognized_circs = 0;
// The cell and second totals grow together with the circuit count and are cleared with it, so the
// averages in log_unrecognized_cells cover the same set of circuits.
uint64_t n_unrecognized_cells = 0;
uint64_t unrecognized_circ_seconds = 0;

// Payload bytes a data cell can carry.
constexpr double kCellPayload = 498;

void log_accounting(const or_options_t *options) {
  // Before the state file is loaded, sent and received are reported as 0 rather than read from a
  // state that is not there.
  const or_state_t *state = or_state_loaded() ? get_or_state() : nullptr;
  const uint64_t written = state ? state->AccountingBytesWrittenInInterval : 0;
  const uint64_t read = state ? state->AccountingBytesReadInInterval : 0;
  // Any rule without a case below is shown as "max".
  const char *rule = "max";
  switch (options->AccountingRule_) {
    case ACCT_RULE_SUM: rule = "sum"; break;
    case ACCT_RULE_IN: rule = "in"; break;
    case ACCT_RULE_OUT: rule = "out"; break;
    default: break;
  }
  const time_t end = accounting_get_end_time();
  char end_text[ISO_TIME_LEN + 1];
  format_local_iso_time(end_text, end);
  const time_t now = time(nullptr);
  log_notice(LD_HEARTBEAT,
             "Heartbeat: Accounting enabled. Sent: %s, Received: %s, Used: "
             "%s / %s, Rule: %s. The current accounting interval ends on %s, "
             "in %s.",
             bytes_to_usage(written).c_str(), bytes_to_usage(read).c_str(),
             bytes_to_usage(get_accounting_bytes()).c_str(),
             bytes_to_usage(options->AccountingMax).c_str(), rule, end_text,
             secs_to_uptime(long(end - now)).c_str());
}

// Compares the bytes packaged into data cells with what those cells could have held: 2490 bytes in
// 10 cells is 2490 / 4980, or 50%. While hibernating, or before any cell is packaged, fullness
// stays at 100, which avoids a division by zero and a needless notice.
void log_fullness_and_overhead(void) {
  double fullness = 100;
  if (!we_are_hibernating() && stats_n_data_cells_packaged)
    fullness = 100 * double(stats_n_data_bytes_packaged) /
               (double(stats_n_data_cells_packaged) * kCellPayload);
  // The ratio compares bytes written with and without TLS framing, so 1.2 becomes an overhead of
  // 20%.
  const double overhead = (tls_get_write_overhead_ratio() - 1) * 100;
  // Either figure alone raises the line to notice level: fullness under 80% or overhead above 15%.
  const int severity =
      fullness < 80 || overhead > 15 ? LOG_NOTICE : LOG_INFO;
  log_fn(severity, LD_HEARTBEAT,
         "Average packaged cell fullness: %2.3f%%. TLS write overhead: %.f%%",
         fullness, overhead);
}

void log_unrecognized_cells(void) {
  // Without such circuits there is nothing to report, and the averages below would divide by zero.
  if (!n_unrecognized_circs)
    return;
  log_notice(LD_HEARTBEAT,
             "Since our last heartbeat, %u circuits were closed because of "
             "unrecognized cells while we were the last hop. On average, each "
             "one was alive for %lf seconds, and had %lf unrecognized cells.",
             n_unrecognized_circs,
             double(unrecognized_circ_seconds) / n_unrecognized_circs,
             double(n_unrecognized_cells) / n_unrecognized_circs);
  // Cleared only after logging, so that each line covers the time since the previous one. Two
  // circuits with 10 cells and 60 seconds in total are reported as 5 cells and 30 seconds each.
  n_unrecognized_circs = 0;
  n_unrecognized_cells = 0;
  unrecognized_circ_seconds = 0;
}

void log_onion_service_stats(void) {
  const unsigned n_services = hs_service_get_num_services();
  if (!n_services)
    return;
  log_notice(LD_HEARTBEAT,
             "Heartbeat: Our onion service%s received %u v3 INTRODUCE2 cells "
             "and attempted to launch %d rendezvous circuits.",
             n_services == 1 ? "" : "s",
             unsigned(hs_stats_get_n_introduce2_v3_cells()),
             int(hs_stats_get_n_rendezvous_launches()));
}

}  // namespace

// Units are powers of 1024. Below 1 MB the value is cut to whole kB, so 1023 bytes give "0 kB",
// while 1572864 bytes give "1.50 MB".
std::string bytes_to_usage(uint64_t bytes) {
  std::string out;
  if (bytes < (uint64_t(1) << 20))
    stats_appendf(&out, "%lu kB", (unsigned long)(bytes / 1024));
  else if (bytes < (uint64_t(1) << 30))
    stats_appendf(&out, "%.2f MB", double(bytes) / (1 << 20));
  else
    stats_appendf(&out, "%.2f GB", double(bytes) / (1 << 30));
  return out;
}

// Leftover seconds are dropped, not rounded: 90061 seconds is one day, one hour, one minute and
// one second, and prints as "1 day 1:01 hours".
std::string secs_to_uptime(long secs) {
  const long days = secs / 86400;
  const int hours = int((secs - days * 86400) / 3600);
  const int minutes = int((secs - days * 86400 - hours * 3600L) / 60);
  std::string out;
  if (days == 0)
    stats_appendf(&out, "%d:%02d hours", hours, minutes);
  else
    stats_appendf(&out, "%ld day%s %d:%02d hours", days,
                  days == 1 ? "" : "s", hours, minutes);
  return out;
}

// Sockets that are neither IPv4 nor IPv6 miss the heartbeat's counters but are still passed on to
// rep_hist.
void note_connection(bool inbound, const connection_t *conn) {
  if (conn->sock_family == AF_INET)
    ++(inbound ? n_incoming_ipv4 : n_outgoing_ipv4);
  else if (conn->sock_family == AF_INET6)
    ++(inbound ? n_incoming_ipv6 : n_outgoing_ipv6);
  rep_hist_note_conn_opened(inbound, conn->type, conn->sock_family);
}

void note_circ_closed_for_unrecognized_cells(time_t seconds_alive,
                                             uint32_t n_cells) {
  ++n_unrecognized_circs;
  n_unrecognized_cells += n_cells;
  // A negative lifetime, possible if the clock was set back, would wrap to a huge unsigned number
  // and ruin the average. The circuit and its cells are counted anyway.
  if (seconds_alive >= 0)
    unrecognized_circ_seconds += uint64_t(seconds_alive);
}

// Returns 0 once the heartbeat is logged, or -1 if an awake public relay has no descriptor of its
// own yet. That early return comes before any line is logged, so the unrecognized-cell counters
// carry over to the next heartbeat.
int log_heartbeat(time_t now) {
  const or_options_t *options = get_options();
  const bool hibernating = we_are_hibernating();
  if (!hibernating && public_server_mode(options)) {
    if (!router_get_my_routerinfo())
      return -1;
    // Being absent from the node list is only reported; the heartbeat goes on.
    if (!node_get_by_id(router_get_my_id_digest()))
      log_notice(LD_HEARTBEAT,
                 "Heartbeat: It seems like we are not in the cached "
                 "consensus.");
  }
  log_notice(LD_HEARTBEAT,
             "Heartbeat: Vek's uptime is %s, with %d circuits open. I've sent "
             "%s and received %s. I've received %u connections on IPv4 and %u "
             "on IPv6. I've made %u connections with IPv4 and %u with "
             "IPv6.%s",
             secs_to_uptime(get_uptime()).c_str(),
             smartlist_len(circuit_get_global_list()),
             bytes_to_usage(get_bytes_written()).c_str(),
             bytes_to_usage(get_bytes_read()).c_str(), n_incoming_ipv4,
             n_incoming_ipv6, n_outgoing_ipv4, n_outgoing_ipv6,
             hibernating ? " We are currently hibernating." : "");
  dirclient_dump_total_dls();
  // Accounting is left out while hibernating; the main line above already mentions that state.
  if (server_mode(options) && accounting_is_enabled(options) && !hibernating)
    log_accounting(options);
  log_fullness_and_overhead();
  if (public_server_mode(options)) {
    rep_hist_log_circuit_handshake_stats(now);
    rep_hist_log_link_protocol_counts();
    channelpadding_log_heartbeat();
  }
  // Unlike the block above, this one includes bridges, since server_mode does not exclude them.
  if (server_mode(options))
    dos_log_heartbeat();
  circuit_log_ancient_one_hop_circuits(1800);
  if (options->BridgeRelay) {
    // The text is allocated for us and freed here; null means there is no client line to log.
    if (char *clients = format_client_stats_heartbeat(now)) {
      log_notice(LD_HEARTBEAT, "%s", clients);
      vek_free(clients);
    }
  }
  if (options->MainloopStats) {
    log_notice(LD_HEARTBEAT,
               "Main event loop statistics: %lu successful returns, %lu "
               "erroneous returns, and %lu idle returns.",
               (unsigned long)get_main_loop_success_count(),
               (unsigned long)get_main_loop_error_count(),
               (unsigned long)get_main_loop_idle_count());
  }
  // Logging also resets these counters, so a second call would find nothing to report.
  log_unrecognized_cells();
  log_onion_service_stats();
  return 0;
}
