/*
 * Makes each record in two steps: a shared helper allocates it and writes its type and body
 * length, then the constructor fills the body fields belonging to that type. Length and contents
 * are set separately, so a new kind of specifier must keep the two in agreement.
 */
#include "core/or/circuit/link_specifier.h"

#include <cstring>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/net/address.h"
#include "quenlet/ed25519_cert.h"

namespace {

// Address bytes plus a two-byte port: 4 + 2 = 6 for IPv4 and 16 + 2 = 18 for IPv6.
constexpr uint8_t kIpv4SpecLen = 6;
constexpr uint8_t kIpv6SpecLen = 18;

link_specifier_t *new_typed(int type, uint8_t len) {
  link_specifier_t *ls = link_specifier_new();
  link_specifier_set_ls_type(ls, uint8_t(type));
  link_specifier_set_ls_len(ls, len);
  return ls;
}

}  // namespace

link_specifier_t *link_specifier_new_ipv4(const vek_addr_port_t *ap) {
  link_specifier_t *ls = new_typed(LS_IPV4, kIpv4SpecLen);
  link_specifier_set_un_ipv4_addr(ls, vek_addr_to_ipv4h(&ap->addr));
  link_specifier_set_un_ipv4_port(ls, ap->port);
  return ls;
}

link_specifier_t *link_specifier_new_ipv6(const vek_addr_port_t *ap) {
  link_specifier_t *ls = new_typed(LS_IPV6, kIpv6SpecLen);
  // Null for another family: the copy is skipped, but the port is still written.
  if (const uint8_t *bytes = vek_addr_to_in6_addr8(&ap->addr))
    memcpy(link_specifier_getarray_un_ipv6_addr(ls), bytes,
           link_specifier_getlen_un_ipv6_addr(ls));
  link_specifier_set_un_ipv6_port(ls, ap->port);
  return ls;
}

link_specifier_t *link_specifier_new_legacy_id(const uint8_t *rsa_id_digest) {
  link_specifier_t *ls = new_typed(LS_LEGACY_ID, DIGEST_LEN);
  memcpy(link_specifier_getarray_un_legacy_id(ls), rsa_id_digest, DIGEST_LEN);
  return ls;
}

link_specifier_t *link_specifier_new_ed25519_id(const uint8_t *ed_id) {
  link_specifier_t *ls = new_typed(LS_ED25519_ID, uint8_t(ED25519_PUBKEY_LEN));
  memcpy(link_specifier_getarray_un_ed25519_id(ls), ed_id,
         ED25519_PUBKEY_LEN);
  return ls;
}
