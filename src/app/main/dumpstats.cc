/*
 * Logs a snapshot of the running process: its connections with their buffers and circuits, then
 * channels, cell counters, handshake costs, average bandwidth and memory use. dumpstats picks one
 * severity and hands it to each section, so the whole dump reaches the same log destinations. The
 * sections keep no state of their own; they read the connection array and counters that other
 * modules maintain, and several leave the logging to the module that owns the data. Averages are
 * left out when there is nothing to divide by.
 */
#include "app/main/dumpstats.h"

#include "core/mainloop/cell_stats.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/cpuworker.h"
#include "core/or/conn_type.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/channel/channel.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/relay/relay.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/routerlist.h"
#include "feature/relay/dns.h"
#include "feature/stats/rephist.h"
#include "lib/buf/buffers.h"
#include "lib/log/log.h"
#include "lib/tls/vektls.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Bytes of data a relay DATA cell can carry.
constexpr double kRelayPayloadSize = 498;
// Handshake types whose average cost is reported.
constexpr int kOnionskinTap = 0;
constexpr int kOnionskinNtor = 2;

// Negative when THEN lies after NOW, as after a clock change; a THEN of 0 gives the seconds since
// 1970.
int secs_since(time_t now, time_t then) { return int(now - then); }

// "inbuf"/"read" or "outbuf"/"written": what waits in one buffer.
void dump_buffer(int severity, int i, const char *name, size_t waiting,
                 const buf_t *buf, const char *last_op, int secs_ago) {
  // "waiting" is the data queued, while "len" is the memory the buffer has allocated, so len can
  // be the larger. A missing buffer is reported with len 0.
  vek_log(severity, LD_GENERAL,
          "Conn %d: %d bytes waiting on %s (len %d, last %s %d secs ago)", i,
          int(waiting), name, buf ? int(buf_allocation(buf)) : 0, last_op,
          secs_ago);
}

// The TLS library's own buffers of a relay link, when it tells them.
void dump_tls_buffers(int severity, int i, connection_t *conn) {
  // The cast is valid only for a relay link, so the caller must check for CONN_TYPE_OR first.
  vek_tls_t *tls = TO_OR_CONN(conn)->tls;
  size_t rbuf_cap, rbuf_len, wbuf_cap, wbuf_len;
  // The four sizes start uninitialised and are read only after the call succeeds; without a TLS
  // object or on failure nothing is logged.
  if (!tls || vek_tls_get_buffer_sizes(tls, &rbuf_cap, &rbuf_len, &wbuf_cap,
                                       &wbuf_len) < 0)
    return;
  vek_log(severity, LD_GENERAL,
          "Conn %d: %d/%d bytes used on OpenSSL read buffer; %d/%d bytes "
          "used on write buffer.",
          i, int(rbuf_len), int(rbuf_cap), int(wbuf_len), int(wbuf_cap));
}

void dump_connection(int severity, int i, connection_t *conn, time_t now) {
  vek_log(severity, LD_GENERAL,
          "Conn %d (socket %d) is a %s, created %d secs ago", i, conn->s,
          connection_describe(conn), secs_since(now, conn->created_at));
  // A listener only accepts connections and carries no stream data, so its buffer lines are
  // skipped.
  if (!connection_is_listener(conn)) {
    dump_buffer(severity, i, "inbuf", connection_get_inbuf_len(conn),
                conn->inbuf, "read",
                secs_since(now, conn->last_read_allowed_at));
    dump_buffer(severity, i, "outbuf", connection_get_outbuf_len(conn),
                conn->outbuf, "written",
                secs_since(now, conn->last_write_allowed_at));
    if (conn->type == CONN_TYPE_OR) dump_tls_buffers(severity, i, conn);
  }
  // Runs for listeners too, and puts a connection's circuits right after its own lines in the log.
  circuit_dump_by_conn(conn, severity);
}

void dump_connections(int severity, time_t now) {
  smartlist_t *conns = get_connection_array();
  // The number logged as "Conn" is the position in this array, not a lasting identifier; the
  // socket is logged beside it.
  for (int i = 0; i < smartlist_len(conns); ++i)
    dump_connection(severity, i,
                    static_cast<connection_t *>(smartlist_get(conns, i)), now);
}

void dump_cell_counts(int severity) {
  // The casts make each argument fit %lu whatever integer type the counter has. The indented
  // relayed and delivered counts are kinds of relay cell handling, not further cell types.
  vek_log(severity, LD_NET,
          "Cells processed: %lu padding\n"
          "                 %lu create\n"
          "                 %lu created\n"
          "                 %lu relay\n"
          "                        (%lu relayed)\n"
          "                        (%lu delivered)\n"
          "                 %lu destroy",
          (unsigned long)stats_n_padding_cells_processed,
          (unsigned long)stats_n_create_cells_processed,
          (unsigned long)stats_n_created_cells_processed,
          (unsigned long)stats_n_relay_cells_processed,
          (unsigned long)stats_n_relay_cells_relayed,
          (unsigned long)stats_n_relay_cells_delivered,
          (unsigned long)stats_n_destroy_cells_processed);
  // The test avoids a division by zero before the first data cell. Fullness is the bytes packed as
  // a share of the room available: 2490 bytes in 10 cells give 100 * 2490 / (10 * 498) = 50.000%.
  if (stats_n_data_cells_packaged) {
    vek_log(severity, LD_NET, "Average packaged cell fullness: %2.3f%%",
            100 * double(stats_n_data_bytes_packaged) /
                (double(stats_n_data_cells_packaged) * kRelayPayloadSize));
  }
  // Tested separately because data cells may have arrived although none was packaged, or the other
  // way round.
  if (stats_n_data_cells_received) {
    vek_log(severity, LD_NET, "Average delivered cell fullness: %2.3f%%",
            100 * double(stats_n_data_bytes_received) /
                (double(stats_n_data_cells_received) * kRelayPayloadSize));
  }
}

void dump_bandwidth(int severity, time_t now, time_t process_start) {
  const int elapsed = secs_since(now, process_start);
  // Within the first second, or when the clock was set back behind the start time, there is no
  // usable divisor, so both bandwidth lines are left out.
  if (elapsed < 1)
    return;
  const uint64_t rd = get_bytes_read();
  const uint64_t wr = get_bytes_written();
  // Integer division drops the fraction: 10000 bytes over 3 seconds are logged as 3333 bytes/sec.
  // The average covers the whole run, so it says little about the current load.
  vek_log(severity, LD_NET,
          "Average bandwidth: %lu/%d = %d bytes/sec reading",
          (unsigned long)rd, elapsed, int(rd / uint64_t(elapsed)));
  vek_log(severity, LD_NET,
          "Average bandwidth: %lu/%d = %d bytes/sec writing",
          (unsigned long)wr, elapsed, int(wr / uint64_t(elapsed)));
}

void dump_memory(int severity, time_t now) {
  vek_log(severity, LD_NET, "--------------- Dumping memory information:");
  connection_dump_buffer_mem_stats(severity);
  unsigned long rephist_bytes = 0;
  int rephist_records = 0;
  rep_hist_get_memory_usage(&rephist_bytes, &rephist_records);
  // Unlike its neighbours, this module only returns its totals, so they are logged here.
  vek_log(severity, LD_NET, "In rephist: %lu used by %d Veks.", rephist_bytes,
          rephist_records);
  dump_routerlist_mem_usage(severity);
  dump_cell_pool_usage(severity);
  dump_dns_mem_usage(severity);
  // The last two calls log general statistics of their modules, under the same memory heading.
  rep_hist_dump_stats(now, severity);
  hs_service_dump_stats(severity);
}

}  // namespace

void dumpstats(time_t now, time_t process_start) {
  // With a debug destination the dump still goes out at info.
  int severity = get_min_log_level();
  // Levels are numbered as in syslog, where a larger number is less severe: debug (7) is brought
  // to info (6), while notice (5) stays, so that a destination taking nothing below notice still
  // gets the dump.
  if (severity > LOG_INFO)
    severity = LOG_INFO;
  vek_log(severity, LD_GENERAL, "Dumping stats:");
  dump_connections(severity, now);
  channel_dumpstats(severity);
  channel_listener_dumpstats(severity);
  dump_cell_counts(severity);
  cpuworker_log_onionskin_overhead(severity, kOnionskinTap, "TAP");
  cpuworker_log_onionskin_overhead(severity, kOnionskinNtor, "ntor");
  // Needs the start time as well as NOW, since it averages over the whole run.
  dump_bandwidth(severity, now, process_start);
  dump_memory(severity, now);
}
