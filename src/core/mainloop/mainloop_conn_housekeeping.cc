// The once-a-second look at one connection: wedged directory fetches,
// and for OR connections the expiry of old, never-opened, unused and stuck
// links, keepalive cells and the link-padding decision.
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop_periodic_internal.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/padding/channelpadding.h"
#include "core/or/channel/channeltls.h"
#include "core/or/conn_type.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/reasons.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/hibernate/hibernate.h"
#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Below this much input a wedged descriptor download is not worth parsing.
constexpr size_t WEDGED_DESC_MIN_INPUT = 1024;
// A link that has not drained its output for this many keepalive periods
// is stuck.
constexpr time_t STUCK_KEEPALIVE_PERIODS = 10;

// Closes a directory connection that has made no progress for too long, salvaging what it can.
// Progress is judged by the one direction that matters for the connection's purpose, so traffic
// the other way doesn't keep it alive.
void expire_wedged_dir_conn(connection_t *conn, time_t now,
                            const or_options_t *options) {
  // A server waits on its writes, a client on its reads.
  const time_t last_progress = conn->purpose == DIR_PURPOSE_SERVER
                                   ? conn->last_write_allowed_at
                                   : conn->last_read_allowed_at;
  // The limit itself still passes: with a stall limit of 300 and last progress at 1000, the
  // connection survives at 1300 and expires at 1301.
  if (last_progress + options->TestingDirConnectionMaxStall >= now) return;
  log_info(LD_DIR, "Expiring wedged directory conn (fd %d, purpose %d)",
           static_cast<int>(conn->s), static_cast<int>(conn->purpose));
  // A descriptor download with 1024 bytes or more buffered is treated as if the peer had ended it,
  // so the end-of-file handler gets a chance at what already arrived.
  if (conn->purpose == DIR_PURPOSE_FETCH_SERVERDESC &&
      buf_datalen(conn->inbuf) >= WEDGED_DESC_MIN_INPUT) {
    log_info(LD_DIR,
             "Trying to extract information from wedged server desc "
             "download.");
    connection_dir_reached_eof(TO_DIR_CONN(conn));
  } else {
    connection_mark_for_close(conn);
  }
}

// The cell is zeroed first, so nothing left on the stack goes out in it; only the command is then
// set.
void send_keepalive(or_connection_t *or_conn) {
  cell_t cell;
  memset(&cell, 0, sizeof(cell));
  cell.command = CELL_PADDING;
  connection_or_write_cell_to_buf(&cell, or_conn);
}

// Expects an unmarked OR connection with an output buffer and a channel. The tests form one chain
// in which the first match wins, so a link gets at most one outcome per pass and the order of the
// branches matters.
void housekeep_or_conn(connection_t *conn, time_t now,
                       const or_options_t *options) {
  or_connection_t *or_conn = TO_OR_CONN(conn);
  vek_assert(conn->outbuf);
  vek_assert(or_conn->chan);
  channel_t *chan = channel_tls_to_base(or_conn->chan);
  const time_t keepalive = options->KeepalivePeriod;
  const int fd = static_cast<int>(conn->s);
  const char *address = conn->address ? conn->address : "";
  const int port = static_cast<int>(conn->port);

  // Refreshing the stamp on each pass that sees circuits makes the idle test below count from the
  // last such pass.
  const bool have_circuits = channel_num_circuits(chan) > 0;
  if (have_circuits) chan->timestamp_last_had_circuits = now;

  // A link too old for new circuits is kept while it still carries any. second_elapsed_callback
  // updates that mark just before it walks the connections.
  if (!have_circuits && channel_is_bad_for_new_circs(chan)) {
    log_info(LD_OR,
             "Expiring non-used OR connection to fd %d (%s:%d) [Too old].", fd,
             address, port);
    // A link still connecting is reported as a failed attempt before it is closed.
    if (conn->state == OR_CONN_STATE_CONNECTING)
      connection_or_connect_failed(or_conn, END_OR_CONN_REASON_TIMEOUT,
                                   "Vek gave up on the connection");
    connection_or_close_normally(or_conn, 1);
  } else if (!connection_state_is_open(conn)) {
    // With a keepalive period of 300 and the last write at 1000, a link that isn't open goes at
    // 1300. Younger ones also stop here, so the branches below see only open links.
    if (now >= conn->last_write_allowed_at + keepalive) {
      log_info(LD_OR, "Expiring non-open OR connection to fd %d (%s:%d).", fd,
               address, port);
      connection_or_close_for_error(or_conn, 0);
    }
  } else if (we_are_hibernating() && !have_circuits &&
             buf_datalen(conn->outbuf) == 0) {
    // Hibernation doesn't wait for the idle timeout, but queued output holds this branch off until
    // it has drained.
    log_info(LD_OR,
             "Expiring non-used OR connection to fd %d (%s:%d) "
             "[Hibernating or exiting].",
             fd, address, port);
    connection_or_close_normally(or_conn, 1);
  } else if (!have_circuits &&
             now - or_conn->idle_timeout >= chan->timestamp_last_had_circuits) {
    // For example, with a timeout of 180 and circuits last seen at 1000, the link closes from 1180
    // on.
    log_info(LD_OR,
             "Expiring non-used OR connection %lu to fd %d (%s:%d) [no "
             "circuits for %d; timeout %d; %scanonical].",
             static_cast<unsigned long>(chan->global_identifier), fd, address,
             port, static_cast<int>(now - chan->timestamp_last_had_circuits),
             static_cast<int>(or_conn->idle_timeout),
             or_conn->is_canonical ? "" : "non");
    connection_or_close_normally(or_conn, 0);
  } else if (now >= or_conn->outbuf_last_empty_at +
                        STUCK_KEEPALIVE_PERIODS * keepalive &&
             now >= conn->last_write_allowed_at +
                        STUCK_KEEPALIVE_PERIODS * keepalive) {
    // Both clocks must be old, 3000 seconds for a period of 300. A busy link may never be seen
    // empty yet still writes, and a quiet one has old writes but an empty buffer. Circuits don't
    // protect a stuck link.
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Expiring stuck OR connection to fd %d (%s:%d). (%d bytes to "
           "flush; %d seconds since last write)",
           fd, safe_str_opts(options, address), port,
           static_cast<int>(buf_datalen(conn->outbuf)),
           static_cast<int>(now - conn->last_write_allowed_at));
    connection_or_close_normally(or_conn, 0);
  } else if (now >= conn->last_write_allowed_at + keepalive &&
             buf_datalen(conn->outbuf) == 0) {
    log_debug(LD_OR, "Sending keepalive to (%s:%d)", address, port);
    // Sent only when nothing is queued, since waiting output will itself be traffic on the link.
    send_keepalive(or_conn);
  } else {
    channelpadding_decide_to_pad_channel(chan);
  }
}

}  // namespace

// The index must be valid for the array as it is now, which is why the caller reads the length
// again before each call.
void run_connection_housekeeping(int i, time_t now,
                                 const or_options_t *options) {
  connection_t *conn =
      static_cast<connection_t *>(smartlist_get(get_connection_array(), i));
  // This stamp must be brought up to date before housekeep_or_conn runs, because the stuck test
  // there reads it. It is sampled once per pass, so a buffer that empties and refills between
  // passes goes unnoticed.
  if (conn->outbuf && buf_datalen(conn->outbuf) == 0 &&
      conn->type == CONN_TYPE_OR)
    TO_OR_CONN(conn)->outbuf_last_empty_at = now;
  // A connection already marked is on its way out and must not be closed a second time.
  if (conn->marked_for_close) return;
  if (conn->type == CONN_TYPE_DIR) {
    expire_wedged_dir_conn(conn, now, options);
    return;
  }
  if (conn->type == CONN_TYPE_OR) housekeep_or_conn(conn, now, options);
}
