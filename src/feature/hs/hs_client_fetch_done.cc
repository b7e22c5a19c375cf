// The answer of an onion-service directory to a descriptor fetch: the
// descriptor is stored and its waiting streams move on, or they learn
// (through their extended SOCKS error) why they may fail; the controller
// hears of each answer.
#include "app/config/safelogging.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/reasons.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_client_internal.h"
#include "feature/hs/hs_control.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/vekcert.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Every intro point of DESC timed out (or it lists none): the service may
// be down rather than its points unreachable.
bool client_all_intro_points_timed_out(const ed25519_public_key_t *pk,
                                       const hs_descriptor_t *desc) {
  for (const hs_desc_intro_point_t *ip : smartlist_items<hs_desc_intro_point_t>(
           desc->encrypted_data.intro_points)) {
    const hs_cache_intro_state_t *state = hs_cache_client_intro_state_find(
        pk, &ip->auth_key_cert->signed_key);
    if (!state || !state->timed_out)
      return false;
  }
  return true;
}

void client_set_socks_error(entry_connection_t *conn, uint8_t code) {
  conn->socks_request->extended_error_code = code;
}

// The decoded descriptor of IDENTITY_PK was stored: its waiting streams go
// on to circuits, or fail when it has no usable intro point.
void client_desc_has_arrived(const ed25519_public_key_t *identity_pk) {
  smartlist_t *streams = hs_client_find_waiting_streams(identity_pk);
  for (entry_connection_t *conn :
       smartlist_items<entry_connection_t>(streams)) {
    const hs_descriptor_t *desc = hs_cache_lookup_as_client(identity_pk);
    if (desc && hs_client_any_intro_points_usable(identity_pk, desc)) {
      log_info(LD_REND, "Descriptor has arrived. Launching circuits.");
      hs_client_stream_wait_for_circuit(conn);
      continue;
    }
    log_info(LD_REND, "Hidden service descriptor is unusable. "
                      "Closing streams.");
    client_set_socks_error(
        conn, !desc || client_all_intro_points_timed_out(identity_pk, desc)
                  ? SOCKS5_HS_INTRO_TIMEDOUT
                  : SOCKS5_HS_INTRO_FAILED);
    connection_mark_unattached_ap(conn, END_STREAM_REASON_RESOLVEFAILED);
    const hs_client_request_key_t key =
        hs_client_current_request_key(identity_pk);
    hs_purge_hid_serv_from_last_hid_serv_requests(key.b64);
  }
  smartlist_free(streams);
}

// The stored descriptor of IDENTITY_PK is locked (STATUS -5 or -6): its
// waiting streams fail with the matching code.
void client_desc_needs_auth(const ed25519_public_key_t *identity_pk,
                            hs_desc_decode_status_t status) {
  const bool missing = status == HS_DESC_DECODE_NEED_CLIENT_AUTH;
  smartlist_t *streams = hs_client_find_waiting_streams(identity_pk);
  for (entry_connection_t *conn :
       smartlist_items<entry_connection_t>(streams)) {
    client_set_socks_error(conn, missing ? SOCKS5_HS_MISSING_CLIENT_AUTH
                                         : SOCKS5_HS_BAD_CLIENT_AUTH);
    connection_mark_unattached_ap(conn, END_STREAM_REASON_MISC);
  }
  smartlist_free(streams);
  log_info(LD_REND, "Stored hidden service descriptor requires %s client "
                    "authorization.",
           missing ? "missing" : "new");
}

void client_fetch_answered_200(dir_connection_t *conn, const char *body) {
  const hs_ident_dir_conn_t *ident = conn->hs_ident;
  const hs_desc_decode_status_t status =
      body ? hs_cache_store_as_client(body, &ident->identity_pk)
           : HS_DESC_DECODE_PLAINTEXT_ERROR;
  if (status != HS_DESC_DECODE_OK &&
      status != HS_DESC_DECODE_NEED_CLIENT_AUTH &&
      status != HS_DESC_DECODE_BAD_CLIENT_AUTH) {
    log_info(LD_REND, "Failed to store hidden service descriptor. "
                      "Descriptor decoding status: %d",
             int(status));
    hs_control_desc_event_failed(ident, conn->identity_digest, "BAD_DESC");
    hs_control_desc_event_content(ident, conn->identity_digest, nullptr);
    return;
  }
  log_info(LD_REND, "Stored hidden service descriptor successfully.");
  // Stored: closing this connection must not fetch again.
  conn->base_.purpose = DIR_PURPOSE_HAS_FETCHED_HSDESC;
  if (status == HS_DESC_DECODE_OK)
    client_desc_has_arrived(&ident->identity_pk);
  else
    client_desc_needs_auth(&ident->identity_pk, status);
  hs_control_desc_event_received(ident, conn->identity_digest);
  hs_control_desc_event_content(ident, conn->identity_digest, body);
}

// Not found at this directory: the streams keep waiting for the fetch
// from the next one, and carry the code should none have it.
void client_fetch_answered_404(dir_connection_t *conn) {
  const hs_ident_dir_conn_t *ident = conn->hs_ident;
  log_info(LD_REND, "Fetching hidden service v3 descriptor not found: "
                    "Retrying at another directory.");
  hs_control_desc_event_failed(ident, conn->identity_digest, "NOT_FOUND");
  hs_control_desc_event_content(ident, conn->identity_digest, nullptr);
  smartlist_t *streams = hs_client_find_waiting_streams(&ident->identity_pk);
  for (entry_connection_t *c : smartlist_items<entry_connection_t>(streams))
    client_set_socks_error(c, SOCKS5_HS_NOT_FOUND);
  smartlist_free(streams);
}

}  // namespace

void hs_client_dir_fetch_done(dir_connection_t *conn, const char *reason,
                              const char *body, const int status_code) {
  vek_assert(conn);
  vek_assert(conn->hs_ident);
  switch (status_code) {
    case 200:
      client_fetch_answered_200(conn, body);
      break;
    case 404:
      client_fetch_answered_404(conn);
      break;
    case 400:
      log_warn(LD_REND, "Fetching v3 hidden service descriptor failed: "
                        "http status 400 (%s). Dirserver didn't like our "
                        "query? Retrying at another directory.",
               escaped(reason));
      hs_control_desc_event_failed(conn->hs_ident, conn->identity_digest,
                                   "QUERY_REJECTED");
      break;
    default:
      log_warn(LD_REND, "Fetching v3 hidden service descriptor failed: "
                        "http status %d (%s) response unexpected from HSDir "
                        "server %s'. Retrying at another directory.",
               status_code, escaped(reason),
               connection_describe_peer(&conn->base_));
      hs_control_desc_event_failed(conn->hs_ident, conn->identity_digest,
                                   "UNEXPECTED");
      break;
  }
}
