// The connection callbacks of directory connections and the predicates on
// them.
#include "feature/dircommon/directory.h"

#include "core/mainloop/connection.h"
#include "core/or/channel/channel.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/conn_type.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "feature/dircache/dirserv.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dirclient_response.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_ident.h"
#include "feature/stats/geoip_stats.h"
#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// This is 10485760 bytes. Client answers stay whole on the input buffer until end of data, so this
// bounds the memory one peer can make a connection hold.
constexpr size_t MAX_DIR_DL_SIZE = 10 * 1024 * 1024;
constexpr size_t MAX_VOTE_DL_SIZE = 50 * 1024 * 1024;

// Debug log of why CONN is not anonymous; false.
bool not_anonymous_because(const char *why) {
  log_debug(LD_DIR, "Directory connection is not anonymous: %s", why);
  return false;
}

}  // namespace

// Every purpose except the vote fetch gets the smaller limit, the server purpose included.
size_t dir_conn_max_input(uint8_t purpose) {
  return purpose == DIR_PURPOSE_FETCH_STATUS_VOTE ? MAX_VOTE_DL_SIZE
                                                  : MAX_DIR_DL_SIZE;
}

// Client data is never parsed here; it only accumulates, and the size check is the one reason a
// client connection fails in this callback.
int connection_dir_process_inbuf(dir_connection_t *conn) {
  connection_t *base = &conn->base_;
  vek_assert(base->type == CONN_TYPE_DIR);

  // Tested before the size limit, so a waiting server connection is judged by
  // directory_handle_command alone. Input that arrives in the writing state falls through to the
  // limit below.
  if (base->state == DIR_CONN_STATE_SERVER_COMMAND_WAIT) {
    if (directory_handle_command(conn) < 0) {
      connection_mark_for_close(base);
      return -1;
    }
    return 0;
  }

  // The comparison is strict: exactly 10485760 buffered bytes still pass for an ordinary fetch,
  // and one more closes the connection.
  if (connection_get_inbuf_len(base) > dir_conn_max_input(base->purpose)) {
    log_warn(LD_HTTP,
             "Too much data received from %s: denial of service attempt, "
             "or you need to upgrade?",
             connection_describe(base));
    connection_mark_for_close(base);
    return -1;
  }
  if (!base->input_eof)
    log_debug(LD_HTTP, "Got data, not eof. Leaving on inbuf.");
  return 0;
}

int connection_dir_finished_flushing(dir_connection_t *conn) {
  connection_t *base = &conn->base_;
  vek_assert(base->type == CONN_TYPE_DIR);
  // A connection already marked must not change state or be marked a second time.
  if (base->marked_for_close) return 0;

  // The statistics know a tunnelled request by dirreq_id and a direct one by the connection's own
  // global_identifier, so the id and the kind have to be chosen together.
  if (conn->dirreq_id)
    geoip_change_dirreq_state(conn->dirreq_id, DIRREQ_TUNNELED,
                              DIRREQ_FLUSHING_DIR_CONN_BUFFER);
  else
    geoip_change_dirreq_state(base->global_identifier, DIRREQ_DIRECT,
                              DIRREQ_FLUSHING_DIR_CONN_BUFFER);

  switch (base->state) {
    // An emptied buffer means the request has gone out even if the state still says connecting, so
    // both states move straight to reading.
    case DIR_CONN_STATE_CONNECTING:
    case DIR_CONN_STATE_CLIENT_SENDING:
      log_debug(LD_DIR, "client finished sending command.");
      base->state = DIR_CONN_STATE_CLIENT_READING;
      return 0;
    case DIR_CONN_STATE_SERVER_WRITING:
      // A spool that is still present only changes what is logged; the connection is closed either
      // way, and what was left in the spool is not sent.
      if (conn->spool) {
        log_warn(LD_BUG, "Emptied a dirserv buffer, but it's still spooling!");
      } else {
        log_debug(LD_DIRSERV, "Finished writing server response. Closing.");
      }
      connection_mark_for_close(base);
      return 0;
    default:
      log_warn(LD_BUG, "called in unexpected state %d.",
               static_cast<int>(base->state));
      // The state is left as it was, and the caller learns of the problem through -1.
      vek_assert_nonfatal_once(false);
      return -1;
  }
}

// Moves a client from state 1 to state 2; connection_dir_finished_flushing later takes it from 2
// to 3.
int connection_dir_finished_connecting(dir_connection_t *conn) {
  connection_t *base = &conn->base_;
  vek_assert(base->type == CONN_TYPE_DIR);
  vek_assert(base->state == DIR_CONN_STATE_CONNECTING);
  log_debug(LD_HTTP, "Dir connection to %s established.",
            connection_describe_peer(base));
  // The request is already queued; writing it now sends it.
  base->state = DIR_CONN_STATE_CLIENT_SENDING;
  return 0;
}

// The steps are independent tests, so one connection can pass several: a descriptor fetch closed
// in state 3 is first reported as failed and then asked for again.
void connection_dir_about_to_close(dir_connection_t *conn) {
  connection_t *base = &conn->base_;
  // Relies on the numeric order of the states: the unfinished client states 1 to 3 lie below
  // CLIENT_FINISHED, which is 4. A new client state must keep to that order.
  if (base->purpose != DIR_PURPOSE_SERVER &&
      base->state < DIR_CONN_STATE_CLIENT_FINISHED)
    connection_dir_client_request_failed(conn);
  // Counted only now, so that a descriptor counts once read in full.
  if (base->purpose == DIR_PURPOSE_SERVER && conn->hs_ident)
    hs_cache_mark_dowloaded_as_dir(conn->hs_ident);
  // A fetch that stored nothing (its purpose is still the fetch) asks
  // again, at another directory.
  if (base->purpose == DIR_PURPOSE_FETCH_HSDESC && conn->hs_ident &&
      !ed25519_public_key_is_zero(&conn->hs_ident->identity_pk))
    hs_client_refetch_hsdesc(&conn->hs_ident->identity_pk);
}

bool connection_dir_is_encrypted(const dir_connection_t *conn) {
  // The flag is read instead of linked_conn, because the partner pointer can be null while the
  // flag is still set.
  return conn->base_.linked;
}

// Follows the chain from this connection to its partner stream, the stream's circuit and that
// circuit's previous channel. A gap anywhere answers false, so doubt is never reported as
// anonymity.
bool connection_dir_is_anonymous(const dir_connection_t *conn) {
  const connection_t *base = &conn->base_;
  if (!base->linked) return false;

  const connection_t *partner = base->linked_conn;
  // The type test also protects the cast below, which accepts edge connections; only exit and AP
  // streams get that far.
  if (!partner || partner->linked_closed ||
      (partner->type != CONN_TYPE_EXIT && partner->type != CONN_TYPE_AP) ||
      partner->marked_for_close)
    return not_anonymous_because("not linked to edge");

  const circuit_t *circ = CONST_TO_EDGE_CONN(partner)->on_circuit;
  // An origin circuit starts here and has no previous hop, and it must be ruled out before the
  // cast to an OR circuit.
  if (!circ || CIRCUIT_IS_ORIGIN(circ))
    return not_anonymous_because("not on OR circuit");
  if (circ->marked_for_close)
    return not_anonymous_because("circuit marked for close");

  const channel_t *p_chan = CONST_TO_OR_CIRCUIT(circ)->p_chan;
  if (BUG(!p_chan)) return not_anonymous_because("no p_chan on circuit");
  // A client connected straight to us is one hop away: not anonymous.
  return !channel_is_client(p_chan);
}

// Accepts exit partners only, while connection_dir_is_anonymous also takes AP streams. False also
// covers the cases where no relay circuit can be found, so it does not prove that the client used
// a current SENDME.
bool connection_dir_used_obsolete_sendme(const dir_connection_t *conn) {
  const connection_t *partner = conn->base_.linked_conn;
  if (!partner || partner->type != CONN_TYPE_EXIT)
    return false;
  const circuit_t *circ = CONST_TO_EDGE_CONN(partner)->on_circuit;
  if (!circ || CIRCUIT_IS_ORIGIN(circ))
    return false;
  return CONST_TO_OR_CIRCUIT(circ)->legacy_sendme_accepted;
}

// Only the two authority bits are looked at; other bits in the mask do not affect the text. Each
// branch returns a fresh copy, the fallback too, so the caller can free the result without
// checking which it got.
char *authdir_type_to_string(dirinfo_type_t auth) {
  if (auth & V3_DIRINFO) {
    if (auth & BRIDGE_DIRINFO) return vek_strdup("V3, Bridge");
    return vek_strdup("V3");
  }
  if (auth & BRIDGE_DIRINFO) return vek_strdup("Bridge");
  return vek_strdup("[Not an authority]");
}
