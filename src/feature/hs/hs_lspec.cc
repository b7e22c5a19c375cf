// Link specifiers as onion services receive them: copies, and the extend
// information of an introduction or rendezvous point.
#include <cstring>

#include "app/config/config.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/policy/reachable_addr.h"
#include "feature/hs/hs_common.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "quenlet/ed25519_cert.h"

// Copies by encoding SRC to its wire form and parsing that again, so the copy shares no memory
// with SRC and the caller frees it with link_specifier_free. The result is null when SRC is null
// or cannot be encoded and parsed back.
link_specifier_t *link_specifier_dup(const link_specifier_t *src) {
  if (BUG(!src))
    return nullptr;
  const ssize_t len = link_specifier_encoded_len(src);
  if (BUG(len < 0))
    return nullptr;
  // One byte more than the encoding, so the allocation is never of size zero; the encoder and the
  // parser are both told only LEN.
  auto *buf = static_cast<uint8_t *>(vek_malloc_zero(size_t(len) + 1));
  link_specifier_t *dup = nullptr;
  if (BUG(link_specifier_encode(buf, size_t(len), src) != len) ||
      BUG(link_specifier_parse(&dup, buf, size_t(len)) < 0)) {
    link_specifier_free(dup);
  }
  vek_free(buf);
  return dup;
}

// Checks the inputs, gathers the identities and an address from LSPECS, then vets the address
// before building the result. The legacy identity and an address are required, while the Ed25519
// identity is optional. Each refusal is logged and returns null.
extend_info_t *hs_get_extend_info_from_lspecs(
    const smartlist_t *lspecs, const curve25519_public_key_t *onion_key,
    int direct_conn) {
  if (!lspecs) {
    log_warn(LD_BUG, "Specified link specifiers is null");
    return nullptr;
  }
  if (!onion_key) {
    log_warn(LD_BUG, "Specified onion key is null");
    return nullptr;
  }
  if (!curve25519_public_key_is_ok(onion_key)) {
    log_debug(LD_REND, "Invalid ntor onion key");
    return nullptr;
  }
  if (smartlist_len(lspecs) == 0) {
    log_fn(get_protocol_warning_severity_level(), LD_REND,
           "Empty link specifier list.");
    return nullptr;
  }
  vek_addr_port_t ap;
  vek_addr_make_unspec(&ap.addr);
  ap.port = 0;
  bool have_v4 = false, have_legacy = false, have_ed = false;
  // Stays uninitialized until have_legacy is set, so nothing may read it before the check of that
  // flag below.
  uint8_t legacy_id[DIGEST_LEN];
  ed25519_public_key_t ed_id;
  memset(&ed_id, 0, sizeof(ed_id));
  for (const link_specifier_t *ls :
       smartlist_items<const link_specifier_t>(lspecs)) {
    switch (link_specifier_get_ls_type(ls)) {
      case LS_ED25519_ID:
        memcpy(ed_id.pubkey, link_specifier_getconstarray_un_ed25519_id(ls),
               ED25519_PUBKEY_LEN);
        have_ed = true;
        break;
      case LS_LEGACY_ID:
        // A short legacy identity is skipped and later reported as missing. With several good ones
        // the last wins, unlike IPv4, where the first does.
        if (link_specifier_get_ls_len(ls) >= DIGEST_LEN) {
          memcpy(legacy_id, link_specifier_getconstarray_un_legacy_id(ls),
                 DIGEST_LEN);
          have_legacy = true;
        }
        break;
      case LS_IPV4:
        if (!direct_conn && !have_v4) {
          vek_addr_from_ipv4h(&ap.addr, link_specifier_get_un_ipv4_addr(ls));
          ap.port = link_specifier_get_un_ipv4_port(ls);
          have_v4 = true;
        }
        break;
      default:
        break;
    }
  }
  // For a direct connection the loop leaves the address unset and the choice to this call, which
  // sees the whole list. If the address is still unset afterwards, the validity check below
  // refuses it.
  if (direct_conn)
    reachable_addr_choose_from_ls(lspecs, 0, &ap);
  if (!vek_addr_port_is_valid_ap(&ap, 0)) {
    log_info(LD_NET, "Unreachable or invalid IP address in link state");
    return nullptr;
  }
  if (!have_legacy) {
    log_warn(LD_PROTOCOL, "Missing Legacy ID in link state");
    return nullptr;
  }
  if (!extend_info_addr_is_allowed(&ap.addr)) {
    log_fn(get_protocol_warning_severity_level(), LD_REND,
           "Requested address is private and we are not allowed to extend "
           "to it: %s:%u",
           fmt_addr(&ap.addr), ap.port);
    return nullptr;
  }
  return extend_info_new(nullptr, legacy_id, have_ed ? &ed_id : nullptr,
                         onion_key, &ap.addr, ap.port, nullptr);
}
