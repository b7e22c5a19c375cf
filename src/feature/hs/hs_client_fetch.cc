// Deciding to fetch a service's descriptor and launching the fetch from
// one of its responsible onion-service directories, through a multi-hop
// circuit; the streams that wait for it.
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_query.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/reasons.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_client_internal.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_control.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// A cached descriptor that needs no fetch: one usable intro point, and no
// proof-of-work parameters that have expired.
bool client_has_usable_desc(const ed25519_public_key_t *identity_pk) {
  const hs_descriptor_t *desc = hs_cache_lookup_as_client(identity_pk);
  // The null test has to come first, because hs_client_any_intro_points_usable() asserts that it
  // gets a descriptor.
  if (!desc || !hs_client_any_intro_points_usable(identity_pk, desc))
    return false;
  const hs_pow_desc_params_t *pow = desc->encrypted_data.pow_params;
  // The expiry second itself still counts as valid: parameters expiring at 1000 are good when the
  // clock reads 1000 and call for a new fetch at 1001. A descriptor without parameters has nothing
  // to expire.
  return !pow || pow->expiration_time >= approx_time();
}

// Whether a descriptor fetch (purpose 21) for IDENTITY_PK is under way.
bool client_fetch_is_pending(const ed25519_public_key_t *identity_pk) {
  smartlist_t *conns =
      connection_list_by_type_purpose(CONN_TYPE_DIR, DIR_PURPOSE_FETCH_HSDESC);
  bool pending = false;
  for (connection_t *c : smartlist_items<connection_t>(conns)) {
    const dir_connection_t *dir = CONST_TO_DIR_CONN(c);
    if (BUG(!dir->hs_ident))
      continue;
    // A connection already marked for close no longer counts as pending, so it doesn't hold up a
    // new fetch for the same service.
    if (!c->marked_for_close &&
        ed25519_pubkey_eq(identity_pk, &dir->hs_ident->identity_pk)) {
      pending = true;
      break;
    }
  }
  // The break leads here too, so the list is released on both outcomes; the connections in it are
  // not owned by it.
  smartlist_free(conns);
  return pending;
}

// Launches the fetch of the descriptor of IDENTITY_PK, blinded into
// BLINDED_PK (REQ_KEY in base64), from HSDIR.
void client_launch_desc_fetch(const ed25519_public_key_t *identity_pk,
                              const ed25519_public_key_t *blinded_pk,
                              const char *req_key,
                              const routerstatus_t *hsdir) {
  // The ident lives on this stack frame and req is given its address, so it is wiped only at the
  // end, after the request has been initiated and freed.
  hs_ident_dir_conn_t ident{};
  hs_ident_dir_conn_init(identity_pk, blinded_pk, &ident);
  directory_request_t *req = directory_request_new(DIR_PURPOSE_FETCH_HSDESC);
  directory_request_set_routerstatus(req, hsdir);
  // The directory must not learn who asks for the service, hence the anonymous indirection instead
  // of a direct connection.
  directory_request_set_indirection(req, DIRIND_ANONYMOUS);
  directory_request_set_resource(req, req_key);
  directory_request_fetch_set_hs_ident(req, &ident);
  directory_initiate_request(req);
  directory_request_free(req);
  log_info(LD_REND,
           "Descriptor fetch request for service %s with blinded key %s to "
           "directory %s",
           safe_str_client_opts(nullptr, hs_address_text(identity_pk).c_str()),
           safe_str_client_opts(nullptr, req_key),
           routerstatus_describe(hsdir));
  hs_control_desc_event_requested(identity_pk, req_key, hsdir);
  memwipe(&ident, 0, sizeof(ident));
}

// Picks a responsible directory not asked lately and fetches from it.
hs_client_fetch_status_t client_fetch_v3_desc(
    const ed25519_public_key_t *identity_pk) {
  // The period is read once and serves both the blinding and the choice of directories. Two
  // separate readings could straddle a period change and look for the key among the wrong
  // directories.
  const uint64_t period = hs_get_time_period_num(0);
  ed25519_public_key_t blinded{};
  hs_build_blinded_pubkey(identity_pk, nullptr, 0, period, &blinded);
  char req_key[ED25519_BASE64_LEN + 1];
  ed25519_public_to_base64(req_key, &blinded);

  smartlist_t *responsible = smartlist_new();
  hs_get_responsible_hsdirs(&blinded, period, 0, 1, responsible);
  log_debug(LD_REND, "Found %d responsible HSDirs and about to pick one.",
            smartlist_len(responsible));
  const routerstatus_t *hsdir = hs_pick_hsdir(responsible, req_key, nullptr);
  // Frees only the list. The chosen hsdir is used further down, so it must not belong to the list.
  smartlist_free(responsible);

  // Launched means that the request was handed over: client_launch_desc_fetch() reports no result,
  // and a later failure shows up only through the directory connection.
  hs_client_fetch_status_t status = HS_CLIENT_FETCH_LAUNCHED;
  if (!hsdir) {
    log_info(LD_REND, "Couldn't pick a v3 hsdir.");
    status = HS_CLIENT_FETCH_NO_HSDIRS;
  } else {
    client_launch_desc_fetch(identity_pk, &blinded, req_key, hsdir);
  }
  memwipe(&blinded, 0, sizeof(blinded));
  memwipe(req_key, 0, sizeof(req_key));
  return status;
}

// No directory is left to ask: the waiting streams of IDENTITY_PK fail,
// and the directories may be asked again by a later attempt.
void client_close_streams_no_hsdirs(const ed25519_public_key_t *identity_pk) {
  // The streams are gathered in a list of their own first, so marking them for close doesn't
  // disturb the list being walked.
  smartlist_t *streams = hs_client_find_waiting_streams(identity_pk);
  for (entry_connection_t *conn : smartlist_items<entry_connection_t>(streams))
    connection_mark_unattached_ap(conn, END_STREAM_REASON_RESOLVEFAILED);
  if (smartlist_len(streams) > 0) {
    log_notice(LD_REND,
               "Closed %u streams for service %s.onion for reason %s. "
               "Fetch status: %s.",
               unsigned(smartlist_len(streams)),
               safe_str_client_opts(nullptr,
                                    hs_address_text(identity_pk).c_str()),
               stream_end_reason_to_string(END_STREAM_REASON_RESOLVEFAILED),
               "No more HSDir available to query");
  }
  smartlist_free(streams);
  // The record of directories asked is kept under the blinded key in base64, the same text
  // client_fetch_v3_desc() gives to hs_pick_hsdir(). Without the purge, the directories already
  // asked would still be passed over at the next attempt.
  const hs_client_request_key_t key = hs_client_current_request_key(identity_pk);
  hs_purge_hid_serv_from_last_hid_serv_requests(key.b64);
}

}  // namespace

// The caller frees the returned list but not the streams in it. It is an empty list, not null,
// when nothing waits, so callers can loop over it without a check.
smartlist_t *hs_client_find_waiting_streams(
    const ed25519_public_key_t *service_pk) {
  smartlist_t *conns =
      connection_list_by_type_state(CONN_TYPE_AP, AP_CONN_STATE_RENDDESC_WAIT);
  smartlist_t *out = smartlist_new();
  for (connection_t *c : smartlist_items<connection_t>(conns)) {
    entry_connection_t *conn = TO_ENTRY_CONN(c);
    const hs_ident_edge_conn_t *ident = conn->edge_.hs_ident;
    // A stream without an hs_ident has no service key to compare, so it is left out even when
    // service_pk is null and any service matches.
    if (c->marked_for_close || !ident)
      continue;
    if (!service_pk || ed25519_pubkey_eq(service_pk, &ident->identity_pk))
      smartlist_add(out, conn);
  }
  smartlist_free(conns);
  return out;
}

void hs_client_stream_wait_for_circuit(entry_connection_t *conn) {
  connection_t *base = ENTRY_TO_CONN(conn);
  const time_t now = approx_time();
  // Restarting the clocks keeps the time spent waiting for the descriptor out of the ages measured
  // from these fields, so the circuit wait begins at zero.
  base->created_at = now;
  base->last_read_allowed_at = now;
  base->last_write_allowed_at = now;
  // The new state is set before the stream joins the pending list, so that whoever handles the
  // list finds it in the state that belongs there.
  base->state = AP_CONN_STATE_CIRCUIT_WAIT;
  connection_ap_mark_as_pending_circuit(conn);
}

// Must derive the key just as client_fetch_v3_desc() does, or the purges made with it would miss
// the recorded requests. It is returned by value, so there is nothing to free.
hs_client_request_key_t hs_client_current_request_key(
    const ed25519_public_key_t *service_pk) {
  ed25519_public_key_t blinded{};
  hs_build_blinded_pubkey(service_pk, nullptr, 0, hs_get_time_period_num(0),
                          &blinded);
  hs_client_request_key_t key;
  ed25519_public_to_base64(key.b64, &blinded);
  memwipe(&blinded, 0, sizeof(blinded));
  return key;
}

// Runs through the reasons not to fetch, from configuration to directory information to work
// already done, and launches only when none applies. The missing-info results leave the waiting
// streams untouched so that they can be served later; only running out of directories fails them.
hs_client_fetch_status_t hs_client_refetch_hsdesc(
    const ed25519_public_key_t *identity_pk) {
  vek_assert(identity_pk);
  if (!get_options()->FetchHidServDescriptors) {
    log_warn(LD_REND, "We received an onion address for a hidden service "
                      "descriptor but we are configured to not fetch.");
    return HS_CLIENT_FETCH_NOT_ALLOWED;
  }
  // A named object, because shown may point into its text and is used by the log calls below; a
  // temporary would be gone by then.
  const hs_address_text address(identity_pk);
  const char *shown = safe_str_client_opts(nullptr, address.c_str());
  if (!networkstatus_get_reasonably_live_consensus(
          approx_time(), usable_consensus_flavor())) {
    log_info(LD_REND, "Can't fetch descriptor for service %s because we are "
                      "missing a live consensus. Stalling connection.",
             shown);
    return HS_CLIENT_FETCH_MISSING_INFO;
  }
  if (!router_have_minimum_dir_info()) {
    log_info(LD_REND, "Can't fetch descriptor for service %s because we "
                      "dont have enough descriptors. Stalling connection.",
             shown);
    return HS_CLIENT_FETCH_MISSING_INFO;
  }
  // Needs the cache to hold both a usable introduction point and unexpired proof-of-work
  // parameters. A descriptor whose points have all failed is therefore fetched again.
  if (client_has_usable_desc(identity_pk)) {
    log_info(LD_GENERAL, "We would fetch a v3 hidden service descriptor but "
                         "we already have a usable descriptor.");
    return HS_CLIENT_FETCH_HAVE_DESC;
  }
  // Keeps repeated calls for one service, such as from several streams, from starting parallel
  // fetches.
  if (client_fetch_is_pending(identity_pk)) {
    log_info(LD_REND, "Already a pending directory request. Waiting on it.");
    return HS_CLIENT_FETCH_PENDING;
  }
  const hs_client_fetch_status_t status = client_fetch_v3_desc(identity_pk);
  // The streams are closed here and not in client_fetch_v3_desc(), so a null-list call of
  // hs_client_launch_v3_desc_fetch(), which shares that function, leaves them waiting.
  if (status == HS_CLIENT_FETCH_NO_HSDIRS)
    client_close_streams_no_hsdirs(identity_pk);
  return status;
}

// Launches without the checks of hs_client_refetch_hsdesc(): neither the configuration, the cache
// nor a pending fetch stops it. A null hsdirs lets client_fetch_v3_desc() pick one directory,
// while an empty list launches nothing.
void hs_client_launch_v3_desc_fetch(
    const ed25519_public_key_t *onion_identity_pk, const smartlist_t *hsdirs) {
  vek_assert(onion_identity_pk);
  if (!hsdirs) {
    client_fetch_v3_desc(onion_identity_pk);
    return;
  }
  ed25519_public_key_t blinded{};
  hs_build_blinded_pubkey(onion_identity_pk, nullptr, 0,
                          hs_get_time_period_num(0), &blinded);
  char req_key[ED25519_BASE64_LEN + 1];
  ed25519_public_to_base64(req_key, &blinded);
  // One request goes to each listed directory, bypassing hs_pick_hsdir(): three entries make three
  // fetches with the same key, even if a directory was asked a moment ago.
  for (const routerstatus_t *rs :
       smartlist_items<const routerstatus_t>(hsdirs))
    client_launch_desc_fetch(onion_identity_pk, &blinded, req_key, rs);
  memwipe(&blinded, 0, sizeof(blinded));
  memwipe(req_key, 0, sizeof(req_key));
}
