// The link specifiers of a node: how another relay reaches and
// authenticates it when it extends a circuit there.
#include "core/or/circuit/link_specifier.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/err/util_bug.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "quenlet/ed25519_cert.h"

namespace {

// Whether the node's Ed25519 identity may be given to a relay extending to
// it over a direct connection or not.
bool ed25519_id_usable(const node_t *node, bool direct_conn) {
  return !ed25519_public_key_is_zero(&node->ed25519_id) &&
         node_get_ed25519_id(node) &&
         node_supports_ed25519_link_authentication(node, direct_conn);
}

}  // namespace

smartlist_t *node_get_link_specifier_smartlist(const node_t *node,
                                               bool direct_conn) {
  smartlist_t *lspecs = smartlist_new();
  if (!node)
    return lspecs;
  vek_addr_port_t ap;
  node_get_prim_orport(node, &ap);
  if (BUG(!vek_addr_is_v4(&ap.addr)) ||
      BUG(!vek_addr_port_is_valid_ap(&ap, 0)))
    return lspecs;

  smartlist_add(lspecs, link_specifier_new_ipv4(&ap));
  smartlist_add(lspecs, link_specifier_new_legacy_id(
                            reinterpret_cast<const uint8_t *>(
                                node_get_rsa_id_digest(node))));
  if (ed25519_id_usable(node, direct_conn))
    smartlist_add(lspecs, link_specifier_new_ed25519_id(node->ed25519_id.pubkey));
  vek_addr_port_t ap6;
  node_get_pref_ipv6_orport(node, &ap6);
  if (vek_addr_port_is_valid_ap(&ap6, 0))
    smartlist_add(lspecs, link_specifier_new_ipv6(&ap6));
  return lspecs;
}

void link_specifier_smartlist_free_(smartlist_t *lspecs) {
  if (!lspecs)
    return;
  for (link_specifier_t *ls : smartlist_items<link_specifier_t>(lspecs))
    link_specifier_free_(ls);
  smartlist_free_(lspecs);
}
