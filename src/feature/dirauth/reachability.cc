// Reachability tests of an authority: which relays to test when, what a
// finished handshake proves, and a bridge authority's status file.
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "app/config/or_options_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/command.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/dirauth_options.h"
#include "feature/dirauth/process_descs.h"
#include "feature/dirauth/voteflag.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/networkstatus_getinfo.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/router.h"
#include "feature/stats/rephist.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Every relay is tested in one of this many ten-second slots.
constexpr int REACHABILITY_MODULO_PER_TEST = 128;

// Runs from 0 to 127 and moves on by one with each pass of dirserv_test_reachability.
uint8_t reachability_slot = 0;

// The Ed25519 identity RI's relay must prove on a test link, or null when
// the test does not ask for one.
const ed25519_public_key_t *expected_ed25519(const node_t *node,
                                             const routerinfo_t *ri) {
  // Used both when a test link is opened and when a handshake is judged, so the two sides apply
  // the same conditions. The result points into RI's certificate and lives no longer than RI.
  if (!dirauth_get_options()->AuthDirTestEd25519LinkKeys ||
      !node_supports_ed25519_link_authentication(node, false) ||
      !ri->cache_info.signing_key_cert)
    return nullptr;
  return &ri->cache_info.signing_key_cert->signing_key;
}

void open_test_link(routerinfo_t *ri, const vek_addr_t *addr, uint16_t port,
                    const ed25519_public_key_t *ed) {
  log_info(LD_OR, "Testing reachability of %s at %s:%u.", ri->nickname,
           fmt_addr(addr), unsigned(port));
  // A null channel means that no link could be started; the relay simply stays unproved until a
  // later test. Success is not known here either: it is noted in dirserv_orconn_tls_done.
  channel_tls_t *chan = channel_tls_connect(
      addr, port, ri->cache_info.identity_digest, ed, nullptr, 0);
  if (chan)
    command_setup_channel(channel_tls_to_base(chan));
}

}  // namespace

bool dirserv_should_launch_reachability_test(const routerinfo_t *ri_new,
                                             const routerinfo_t *ri_old) {
  const or_options_t *options = get_options();
  if (!authdir_mode_handles_descs(options, ri_new->purpose) ||
      !dirauth_get_options()->AuthDirTestReachability)
    return false;
  const char *why = nullptr;
  // The missing old descriptor must be handled first, since the later cases read RI_OLD. WHY
  // doubles as the log format, so each text needs exactly one %s. A relay that fits none of the
  // cases waits for its regular slot.
  if (!ri_old)
    why = "descriptor for new router %s";
  else if (ri_old->is_hibernating && !ri_new->is_hibernating)
    why = "out of hibernation: router %s";
  else if (!routers_have_same_or_addrs(ri_new, ri_old))
    why = "address or port changed: router %s";
  if (!why)
    return false;
  log_info(LD_DIR, why, router_describe(ri_new));
  return true;
}

void dirserv_single_reachability_test(time_t, routerinfo_t *ri) {
  // The relay must already have a node, or the assertion stops the process; a descriptor that has
  // not been added yet cannot be tested.
  const node_t *node = node_get_by_id(ri->cache_info.identity_digest);
  vek_assert(node);
  const ed25519_public_key_t *ed = expected_ed25519(node, ri);
  open_test_link(ri, &ri->ipv4_addr, ri->ipv4_orport, ed);
  // Only the value 1 turns on IPv6 tests; any other setting leaves them out. Both links ask for
  // the same Ed25519 identity.
  if (dirauth_get_options()->AuthDirHasIPv6Connectivity == 1 &&
      vek_addr_family(&ri->ipv6_addr) == AF_INET6)
    open_test_link(ri, &ri->ipv6_addr, ri->ipv6_orport, ed);
}

void dirserv_test_reachability(time_t now) {
  if (!dirauth_get_options()->AuthDirTestReachability)
    return;
  const bool bridge_auth = authdir_mode_bridge(get_options());
  for (routerinfo_t *ri :
       smartlist_items<routerinfo_t>(router_get_routerlist()->routers)) {
    if (router_is_me(ri) ||
        (bridge_auth && ri->purpose != ROUTER_PURPOSE_BRIDGE))
      continue;
    // The slot comes from the first identity byte, so a relay keeps its place from round to round.
    // Bytes 5 and 133 both fall in slot 5. At one call every ten seconds a full round takes 1280
    // seconds, a little over 21 minutes.
    const uint8_t first = uint8_t(ri->cache_info.identity_digest[0]);
    if (first % REACHABILITY_MODULO_PER_TEST == reachability_slot)
      dirserv_single_reachability_test(now, ri);
  }
  // The slot advances once per pass, after the loop, so all relays are compared with the same
  // value. With testing switched off the early return leaves it where it was.
  reachability_slot =
      uint8_t((reachability_slot + 1) % REACHABILITY_MODULO_PER_TEST);
}

void dirserv_orconn_tls_done(const vek_addr_t *addr, uint16_t or_port,
                             const char *digest_rcvd,
                             const ed25519_public_key_t *ed_id_rcvd) {
  vek_assert(addr);
  vek_assert(digest_rcvd);
  // The RSA identity proved on the link selects the relay. Without a descriptor there are no
  // advertised addresses or keys to compare with, so the result is dropped.
  node_t *node = node_get_mutable_by_id(digest_rcvd);
  const routerinfo_t *ri = node ? node->ri : nullptr;
  if (!ri)
    return;
  // Descriptors learned from votes are not checked for a usable key: an
  // all-zero one can never be proved.
  const vek_cert_t *cert = ri->cache_info.signing_key_cert;
  // This is tested apart from EXPECTED, which is null for a relay that does not support Ed25519
  // link authentication; such a relay with an all-zero key would otherwise pass on its RSA
  // identity alone.
  const bool zero_key = dirauth_get_options()->AuthDirTestEd25519LinkKeys &&
                        cert && ed25519_public_key_is_zero(&cert->signing_key);
  const ed25519_public_key_t *expected = expected_ed25519(node, ri);
  // When a key is expected, a missing one fails just like a different one. When none is expected,
  // the RSA identity is enough.
  if (zero_key ||
      (expected && (!ed_id_rcvd || !ed25519_pubkey_eq(ed_id_rcvd, expected)))) {
    log_info(LD_DIRSERV,
             "Router at %s:%d with RSA ID %s did not present expected "
             "Ed25519 ID.",
             fmt_addr(addr), or_port, hex_str(digest_rcvd, DIGEST_LEN));
    return;
  }
  // The link counts only if the address and port are among those in the relay's descriptor;
  // reaching it elsewhere says nothing about what clients will be told to use.
  vek_addr_port_t ap;
  vek_addr_copy(&ap.addr, addr);
  ap.port = or_port;
  if (!router_has_orport(ri, &ap) ||
      (authdir_mode_bridge(get_options()) &&
       ri->purpose != ROUTER_PURPOSE_BRIDGE))
    return;
  log_info(LD_DIRSERV, "Found router %s to be reachable at %s:%d. Yay.",
           router_describe(ri), fmt_addr(addr), ri->ipv4_orport);
  const time_t now = time(nullptr);
  // Each family has its own time and mark, so success over IPv4 does not vouch for IPv6. Only IPv4
  // results go to the reputation history.
  if (vek_addr_family(addr) == AF_INET) {
    rep_hist_note_router_reachable(digest_rcvd, addr, or_port, now);
    node->last_reachable = now;
    node->ipv4_reached = 1;
  } else if (vek_addr_family(addr) == AF_INET6) {
    node->last_reachable6 = now;
    node->ipv6_reached = 1;
  }
}

void bridgeauth_dump_bridge_status_to_file(time_t now) {
  // The running marks are refreshed before the status text is requested, so that the text can
  // reflect them.
  dirserv_set_bridges_running(now);
  char *statuses = networkstatus_getinfo_by_purpose("bridge", now);
  std::string fingerprint_line;
  const routerinfo_t *me = router_get_my_routerinfo();
  char fp[FINGERPRINT_LEN + 1];
  // Without our own descriptor or its fingerprint the line is left out, and the rest of the file
  // is still written.
  if (!me || crypto_pk_get_fingerprint(me->identity_pkey, fp, 0) < 0)
    log_warn(LD_BUG, "Error computing fingerprint for bridge status.");
  else
    fingerprint_line = std::string("fingerprint ") + fp + "\n";
  // The thresholds must be computed before the line that reports them is fetched.
  dirserv_compute_bridge_flag_thresholds();
  char *thresholds = dirserv_get_flag_thresholds_line();
  // The order is published time, flag thresholds, the fingerprint if known, then the bridge
  // entries, which may be absent. The string holds copies, so both C strings can be freed before
  // the write.
  const std::string text = "published " + iso_time_string(now) +
                           "\nflag-thresholds " + thresholds + "\n" +
                           fingerprint_line + (statuses ? statuses : "");
  vek_free(thresholds);
  vek_free(statuses);
  char *fname = get_datadir_fname("networkstatus-bridges");
  if (write_str_to_file(fname, text.c_str(), 0) < 0)
    log_warn(LD_DIRSERV, "Unable to write networkstatus-bridges file.");
  vek_free(fname);
}
