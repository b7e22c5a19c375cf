// The initiator's check of the identities the responder proved: they
// must be the ones the connection was made for.
#include <cstring>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/connection_or_internal.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/reasons.h"
#include "feature/client/bridges.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/process_descs.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/dirinfo_type.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"
#include "lib/tls/vektls.h"
#include "lib/wallclock/approx_time.h"

namespace {

// The TLS session is given a description of the peer as text, so it is set again after the
// identity changes. Without a session there is nothing to update.
void refresh_logged_address(or_connection_t *conn) {
  if (conn->tls)
    vek_tls_set_logged_address(conn->tls,
                               connection_describe_peer(OR_TO_CONN(conn)));
}

// We connected without knowing whom to expect: take what the peer proved.
void adopt_learned_ids(or_connection_t *conn, const char *rsa_peer_id,
                       const ed25519_public_key_t *ed_peer_id) {
  connection_t *base = OR_TO_CONN(conn);
  log_info(LD_HANDSHAKE, "(we had no ID in mind when we made this connection.");
  // The RSA identity is recorded alone first; the Ed25519 key joins it below only when the peer
  // proved one.
  connection_or_set_identity_digest(conn, rsa_peer_id, nullptr);
  // Room for the dollar sign, the hex digits of the digest and the terminating NUL.
  char nickname[HEX_DIGEST_LEN + 2];
  nickname[0] = '$';
  base16_encode(nickname + 1, HEX_DIGEST_LEN + 1, rsa_peer_id, DIGEST_LEN);
  // The connection owns its nickname string, so the old one is released before the new copy takes
  // its place.
  vek_free(conn->peer_nickname);
  conn->peer_nickname = vek_strdup(nickname);
  log_info(LD_HANDSHAKE,
           "Connected to router at %s without knowing its key. Hoping for "
           "the best.",
           connection_describe_peer(base));
  // Passes on the address together with the proved keys; ed_peer_id may be null here.
  learned_router_identity(&base->addr, base->port, rsa_peer_id, ed_peer_id);
  if (ed_peer_id) {
    log_info(LD_HANDSHAKE,
             "(We had no Ed25519 ID in mind when we made this connection.)");
    connection_or_set_identity_digest(conn, rsa_peer_id, ed_peer_id);
  }
  // Runs after the identity is set, since the lookup in the node list depends on it. The logged
  // address is refreshed last so that it describes the final result.
  connection_or_check_canonicity(conn, 1);
  refresh_logged_address(conn);
}

// Picks how loudly a mismatch is logged and sets *extra to a text to append, which is empty unless
// the fallback case applies.
int mismatch_severity(const or_connection_t *conn, const char **extra) {
  const or_options_t *options = get_options();
  *extra = "";
  if (server_mode(options) || hs_service_non_anonymous_mode_enabled(options))
    return get_protocol_warning_severity_level();
  const char *expected = reinterpret_cast<const char *>(conn->identity_digest);
  // Either a reasonably live consensus or a digest on the directory authority list is enough for a
  // warning. This is tested before the fallback list, so a digest on both lists still gets
  // LOG_WARN.
  if (networkstatus_get_reasonably_live_consensus(approx_time(),
                                                  usable_consensus_flavor()) ||
      router_digest_is_trusted_dir_type(expected, NO_DIRINFO))
    return LOG_WARN;
  // Reached only without a reasonably live consensus. A fallback with an unexpected key is logged
  // at info, because another one can be tried.
  if (router_digest_is_fallback_dir(expected)) {
    *extra = " Vek will try a different fallback.";
    return LOG_INFO;
  }
  return LOG_WARN;
}

// OUT must hold the longer of the base64 key and the placeholder text; the caller's buffers have
// 16 bytes beyond the base64 length. A null or all-zero key gives the placeholder.
void ed_text(char *out, const ed25519_public_key_t *key) {
  if (connection_or_ed_key_is_set(key))
    ed25519_public_to_base64(out, key);
  else
    strcpy(out, "no ed25519 key");
}

// Returns -1 in every case, so the caller can return its result directly. It reports the failure
// but does not close CONN.
int report_mismatch(or_connection_t *conn, const char *rsa_peer_id,
                    const ed25519_public_key_t *expected_ed,
                    const ed25519_public_key_t *ed_peer_id) {
  // Two separate buffers are used because both digests appear in the same log line.
  char expected_rsa[HEX_DIGEST_LEN + 1], seen_rsa[HEX_DIGEST_LEN + 1];
  base16_encode(expected_rsa, sizeof(expected_rsa), conn->identity_digest,
                DIGEST_LEN);
  base16_encode(seen_rsa, sizeof(seen_rsa), rsa_peer_id, DIGEST_LEN);
  char expected_ed_text[ED25519_BASE64_LEN + 16],
      seen_ed_text[ED25519_BASE64_LEN + 16];
  ed_text(expected_ed_text, expected_ed);
  ed_text(seen_ed_text, ed_peer_id);
  const char *extra = "";
  const int severity = mismatch_severity(conn, &extra);
  log_fn(severity, LD_HANDSHAKE,
         "Tried connecting to router at %s, but RSA + ed25519 identity keys "
         "were not as expected: wanted %s + %s but got %s + %s.%s",
         connection_describe_peer(OR_TO_CONN(conn)), expected_rsa,
         expected_ed_text, seen_rsa, seen_ed_text, extra);
  // The FAILED status goes out whatever the log severity was.
  connection_or_event_status(conn, OR_CONN_EVENT_FAILED,
                             END_OR_CONN_REASON_OR_IDENTITY);
  // An authority that tests reachability connects to many relays as part of that work, so a
  // mismatch there is not reported as a bootstrap problem.
  if (!authdir_mode_tests_reachability(get_options()))
    control_event_bootstrap_prob_or("Unexpected identity in router certificate",
                                    END_OR_CONN_REASON_OR_IDENTITY, conn);
  return -1;
}

}  // namespace

// Three cases: nothing was expected and the proved keys are adopted, an expected key differs and
// -1 is returned, or the expected keys match and a missing Ed25519 key may be filled in. Success
// returns 0.
int connection_or_client_learned_peer_id(
    or_connection_t *conn, const uint8_t *rsa_peer_id_bytes,
    const ed25519_public_key_t *ed_peer_id) {
  const char *rsa_peer_id = reinterpret_cast<const char *>(rsa_peer_id_bytes);
  const channel_t *chan = conn->chan ? &conn->chan->base_ : nullptr;
  // An all-zero digest stands for no expectation about the RSA identity.
  const bool expected_rsa = !fast_mem_is_zero(
      reinterpret_cast<const char *>(conn->identity_digest), DIGEST_LEN);
  // The expected Ed25519 key is read from the channel, so a connection without a channel has none
  // to compare.
  const ed25519_public_key_t *expected_ed =
      chan && connection_or_ed_key_is_set(&chan->ed25519_identity)
          ? &chan->ed25519_identity
          : nullptr;
  log_info(LD_HANDSHAKE, "learned peer id for %s at %p: %s, %s",
           connection_describe(OR_TO_CONN(conn)), static_cast<void *>(conn),
           hex_str(rsa_peer_id, DIGEST_LEN), ed25519_fmt(ed_peer_id));

  if (!expected_rsa && !expected_ed) {
    adopt_learned_ids(conn, rsa_peer_id, ed_peer_id);
  } else {
    const bool rsa_mismatch =
        expected_rsa &&
        memcmp(conn->identity_digest, rsa_peer_id, DIGEST_LEN) != 0;
    // A peer that proves no Ed25519 key fails when one was expected, even if its RSA identity
    // matches. The set test comes first, so a null ed_peer_id never reaches the comparison.
    const bool ed_mismatch =
        expected_ed && (!connection_or_ed_key_is_set(ed_peer_id) ||
                        !ed25519_pubkey_eq(expected_ed, ed_peer_id));
    // One mismatch is enough: with the expected RSA digest A and Ed25519 key X, a peer proving A
    // and Y is refused. Returning here leaves the stored identity unchanged.
    if (rsa_mismatch || ed_mismatch)
      return report_mismatch(conn, rsa_peer_id, expected_ed, ed_peer_id);
    // What was expected matched, but no Ed25519 key was known before. The new key is stored first,
    // then canonicity and the logged address are worked out again from it.
    if (!expected_ed && connection_or_ed_key_is_set(ed_peer_id)) {
      log_info(LD_HANDSHAKE,
               "(We had no Ed25519 ID in mind when we made this connection.)");
      connection_or_set_identity_digest(conn, rsa_peer_id, ed_peer_id);
      connection_or_check_canonicity(conn, 1);
      refresh_logged_address(conn);
    }
  }
  // Mismatches have returned already, so an authority records only peers whose identity was
  // accepted or newly learned.
  if (authdir_mode_tests_reachability(get_options()))
    dirserv_orconn_tls_done(&conn->base_.addr, conn->base_.port, rsa_peer_id,
                            ed_peer_id);
  return 0;
}
