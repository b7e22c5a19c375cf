// The relay's router descriptor as signed text: every line in its fixed
// order, the Ed25519 signature, the RSA signature, and a parse-back with
// the parser that reads other relays' descriptors before the text is
// used.
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop.h"
#include "core/or/policy/exit_policy.h"
#include "core/or/policy/policies.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirparse/routerparse.h"
#include "feature/dirparse/sigcommon.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/relay_config.h"
#include "feature/relay/relay_ports.h"
#include "feature/relay/router.h"
#include "feature/relay/router_sign_internal.h"
#include "feature/relay/routerkeys.h"
#include "feature/stats/rephist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/string/compat_ctype.h"
#include "lib/tls/tls_owned.h"

namespace {

// How long the family certificates in a descriptor are valid.
constexpr time_t kFamilyCertLifetime = 30 * 86400;

// Whether directory service was advertised by the last descriptor.
bool advertising_dir_service = true;

// Whether the "tunnelled-dir-server" line goes into a descriptor that
// SUPPORTS_TUNNELLED directory requests, with the reason logged when the
// answer changes.
bool router_should_advertise_begindir(const or_options_t *options,
                                      bool supports_tunnelled) {
  // The checks run from fixed facts to estimates. Only the last stage, which weighs bandwidth,
  // touches advertising_dir_service, so the early returns neither log nor alter the remembered
  // answer.
  if (!supports_tunnelled)
    return false;
  if (authdir_mode(options))
    return true;
  if (net_is_disabled() || !routerconf_find_or_port(options, AF_INET))
    return false;
  bool advertise;
  const char *reason;
  // An inbound-only quota is left to the plain bandwidth test below, because answering directory
  // requests mostly costs outbound traffic.
  if (accounting_is_enabled(options) &&
      options->AccountingRule_ != ACCT_RULE_IN) {
    // Serving directory requests must not eat a quota it cannot sustain.
    int interval_length = accounting_get_interval_length();
    // The length is a divisor further down, so zero has to be replaced before it gets there.
    if (!interval_length) {
      log_warn(LD_BUG,
               "An accounting interval is not allowed to be zero seconds "
               "long. Raising to 1.");
      interval_length = 1;
    }
    const uint32_t rate = relay_get_effective_bwrate(options);
    log_info(LD_GENERAL,
             "Calculating whether to advertise begindir: effective bwrate: "
             "%u, AccountingMax: %lu, accounting interval length %d",
             rate, (unsigned long)options->AccountingMax, interval_length);
    // A sum quota counts both directions together, so half of it is taken as the share for one
    // direction.
    const uint64_t max = options->AccountingRule_ == ACCT_RULE_SUM
                             ? options->AccountingMax / 2
                             : options->AccountingMax;
    // Advertises only if running at full rate all interval would stay under the quota. With a sum
    // quota of 1,728,000,000 bytes over 86,400 seconds, the share is 864,000,000 and the limit
    // 10,000 bytes per second: a rate of 9,999 passes, 10,000 does not.
    advertise = rate < max / uint64_t(interval_length);
    reason = "AccountingMax enabled";
  } else {
    advertise = router_has_bandwidth_to_be_dirserver(options);
    reason = "BandwidthRate under 50KB";
  }
  // The stored value only keeps the log quiet while the answer is unchanged; the decision itself
  // is computed afresh on every call.
  if (advertise != advertising_dir_service) {
    if (advertise)
      log_notice(LD_DIR, "Advertising directory service support");
    else
      log_notice(LD_DIR,
                 "Not advertising Directory Service support (Reason: %s)",
                 reason);
    advertising_dir_service = advertise;
  }
  return advertise;
}

// An empty result means failure, and descriptor_body gives up on it. The text is copied into the
// returned string, so the buffer from the crypto library can be freed here.
std::string pem_of(crypto_pk_t *key, const char *what) {
  char *pem = nullptr;
  size_t len = 0;
  if (crypto_pk_write_public_key_to_string(key, &pem, &len) < 0) {
    log_warn(LD_BUG, "write %s to string failed!", what);
    return "";
  }
  // The test for zero keeps the subtraction from wrapping round to a huge size_t.
  std::string out(pem, len ? len - 1 : 0);
  vek_free(pem);
  return out;
}

// Used to recognise a digest that was never filled in, so that its item can be left out of the
// descriptor.
bool all_zero(const char *bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bytes[i])
      return false;
  return true;
}

// The descriptor's policy lines: every rule that is not IPv6-only, or the
// single "reject *:*".
bool append_exit_policy(std::string *d, const routerinfo_t *router) {
  // A missing list, an empty list and the reject-star flag all end in the same explicit line, so
  // the descriptor never goes without a policy.
  if (!router->exit_policy || !smartlist_len(router->exit_policy) ||
      router->policy_is_reject_star) {
    *d += "reject *:*\n";
    return true;
  }
  string_ptr lines(policy_dump_to_string(router->exit_policy, 1, 0));
  if (!lines)
    return false;
  *d += lines.get();
  // If the list holds only IPv6 rules the dump can be empty, and a newline on its own would put a
  // blank line into the descriptor.
  if (lines.get()[0])
    *d += "\n";
  return true;
}

// The "onion-key-crosscert" and "ntor-onion-key-crosscert" items.
bool append_crosscerts(std::string *d, const routerinfo_t *router,
                       const crypto_pk_t *ident_key,
                       const crypto_pk_t *tap_key,
                       const curve25519_keypair_t *ntor_keypair,
                       const ed25519_public_key_t *master) {
  // The TAP certificate is optional: it is skipped unless the descriptor carries the onion key and
  // the caller supplied the private half.
  if (router->onion_pkey && tap_key) {
    int len = 0;
    uint8_t *cc =
        make_tap_onion_key_crosscert(tap_key, master, ident_key, &len);
    if (!cc) {
      log_warn(LD_BUG, "make_tap_onion_key_crosscert failed!");
      return false;
    }
    *d += "onion-key-crosscert\n";
    const bool ok = relay_doc_armour(
        d, "CROSSCERT",
        std::string_view(reinterpret_cast<const char *>(cc), size_t(len)));
    // The buffer is plain allocated memory, unlike the owned certificate further down, so it is
    // released before the result is examined and both paths stay free of leaks.
    vek_free(cc);
    if (!ok) {
      log_warn(LD_BUG, "base64_encode(rsa_crosscert) failed!");
      return false;
    }
  }
  if (ntor_keypair) {
    // A curve25519 public key does not carry the sign of the matching Ed25519 point. The bit is
    // returned separately and written on the item's line, so a reader can recover the key that
    // checks the certificate.
    int sign = 0;
    vek_cert_ptr cc(make_ntor_onion_key_crosscert(
        ntor_keypair, master, router->cache_info.published_on,
        get_onion_key_lifetime(), &sign));
    if (!cc) {
      log_warn(LD_BUG, "make_ntor_onion_key_crosscert failed!");
      return false;
    }
    vek_assert(sign == 0 || sign == 1);
    *d += "ntor-onion-key-crosscert " + std::to_string(sign) + "\n";
    if (!relay_doc_armour_cert(d, "ED25519 CERT", cc.get())) {
      log_warn(LD_BUG, "base64_encode(ntor_crosscert) failed!");
      return false;
    }
  }
  return true;
}

// Adds one certificate for each family key this relay holds, made with that key over the relay's
// master key. With no keys it adds nothing and still succeeds.
bool append_family_certs(std::string *d, const routerinfo_t *router,
                         const ed25519_public_key_t *master) {
  const smartlist_t *keys = get_current_family_id_keys();
  for (int i = 0; i < smartlist_len(keys); ++i) {
    auto *kp = static_cast<const ed25519_keypair_t *>(smartlist_get(keys, i));
    // Validity counts from the descriptor's own publication time, not from the moment of signing.
    // The signing key is included so that a reader learns from the certificate which family it
    // belongs to.
    vek_cert_ptr cert(vek_cert_create_ed25519(
        kp, CERT_TYPE_FAMILY_V1, master, router->cache_info.published_on,
        kFamilyCertLifetime, CERT_FLAG_INCLUDE_SIGNING_KEY));
    *d += "family-cert\n";
    // The keyword is already in the text when this fails. That does no harm, because the caller
    // then discards the whole body.
    if (!cert ||
        !relay_doc_armour_cert(d, "FAMILY CERT", cert.get())) {
      log_warn(LD_BUG, "Base64 encoding family cert failed!?");
      return false;
    }
  }
  return true;
}

// Everything from "router" through the policy lines and the optional
// trailing lines, or "" after a warning.
std::string descriptor_body(const or_options_t *options,
                            const routerinfo_t *router, crypto_pk_t *ident_key,
                            const crypto_pk_t *tap_key,
                            const curve25519_keypair_t *ntor_keypair,
                            const vek_cert_t *cert) {
  // Borrowed from the certificate and null without one. The helpers that need the master key are
  // therefore called only behind a test of the certificate.
  const ed25519_public_key_t *master = cert ? &cert->signing_key : nullptr;
  char fingerprint[FINGERPRINT_LEN + 1];
  if (crypto_pk_get_fingerprint(ident_key, fingerprint, 1) < 0) {
    log_err(LD_BUG, "Error computing fingerprint");
    return "";
  }
  char addr[VEK_ADDR_BUF_LEN];
  vek_addr_to_str(addr, &router->ipv4_addr, sizeof(addr), 0);
  // The order of the items from here on matters: the "router" line opens the document, and the
  // Ed25519 identity, when there is one, comes straight after it.
  std::string d = "router " + std::string(router->nickname) + " " + addr +
                  " " + std::to_string(router->ipv4_orport) + " 0 " +
                  std::to_string(router_should_advertise_dirport(
                      options, router->ipv4_dirport)) +
                  "\n";
  if (cert) {
    d += "identity-ed25519\n";
    if (!relay_doc_armour_cert(&d, "ED25519 CERT", cert)) {
      log_err(LD_BUG, "Couldn't base64-encode signing key certificate!");
      return "";
    }
    char master_b64[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(master_b64, master);
    d += "master-key-ed25519 " + std::string(master_b64) + "\n";
  }
  // The IPv6 address appears only with a port, a real IPv6 address and no request to omit it. That
  // request is the flag set through mark_my_descriptor_if_omit_ipv6_changes.
  if (router->ipv6_orport &&
      vek_addr_family(&router->ipv6_addr) == AF_INET6 &&
      !router_get_publish_without_ipv6()) {
    char v6[VEK_ADDR_BUF_LEN];
    vek_addr_to_str(v6, &router->ipv6_addr, sizeof(v6), 1);
    const std::string line = "or-address " + std::string(v6) + ":" +
                             std::to_string(router->ipv6_orport);
    log_debug(LD_OR, "My or-address line is <%s>", line.c_str());
    d += line + "\n";
  }
  d += "platform " + std::string(router->platform) + "\n";
  if (router->protocol_list)
    d += "proto " + std::string(router->protocol_list) + "\n";
  // Comes from the routerinfo, so it agrees with the start time of the certificates made below.
  // The uptime is read at the moment of writing, so two dumps of one routerinfo can differ.
  d += "published " + iso_time_string(router->cache_info.published_on) + "\n";
  d += "fingerprint " + std::string(fingerprint) + "\n";
  d += "uptime " + std::to_string(get_uptime()) + "\n";
  d += "bandwidth " + std::to_string(router->bandwidthrate) + " " +
       std::to_string(router->bandwidthburst) + " " +
       std::to_string(router->bandwidthcapacity) + "\n";
  const signed_descriptor_t &ci = router->cache_info;
  // The longer digest is an optional second value on the same line and is written only if the
  // first is set. With neither, the whole item is left out.
  if (!all_zero(ci.extra_info_digest, DIGEST_LEN)) {
    d += "extra-info-digest ";
    d += hex_str(ci.extra_info_digest, DIGEST_LEN);
    if (!all_zero(ci.extra_info_digest256, DIGEST256_LEN)) {
      char b64[BASE64_DIGEST256_LEN + 1];
      digest256_to_base64(b64, ci.extra_info_digest256);
      d += ' ';
      d += b64;
    }
    d += "\n";
  }
  if (options->DownloadExtraInfo || options->V3AuthoritativeDirectory)
    d += "caches-extra-info\n";
  if (router->onion_pkey) {
    // The stored onion key is in encoded form and is decoded first, then written out as PEM. A key
    // that fails to decode gives an empty string and ends the build just as a failed write does.
    pk_ptr onion(router_get_rsa_onion_pkey(router->onion_pkey,
                                           router->onion_pkey_len));
    const std::string pem =
        onion ? pem_of(onion.get(), "onion_pkey") : std::string();
    if (pem.empty())
      return "";
    d += "onion-key\n" + pem;
  }
  const std::string identity_pem = pem_of(ident_key, "identity_pkey");
  if (identity_pem.empty())
    return "";
  d += "signing-key\n" + identity_pem;
  // Cross-certification ties the onion keys to the Ed25519 master key, so it makes sense only when
  // the descriptor has that identity.
  if (cert && !append_crosscerts(&d, router, ident_key, tap_key, ntor_keypair,
                                 master))
    return "";
  if (router->declared_family && smartlist_len(router->declared_family)) {
    string_ptr family(
        smartlist_join_strings(router->declared_family, " ", 0, nullptr));
    d += "family " + std::string(family.get()) + "\n";
  }
  if (router->is_hibernating)
    d += "hibernating 1\n";
  d += "hidden-service-dir\n";
  if (cert && !append_family_certs(&d, router, master))
    return "";
  if (options->ContactInfo && options->ContactInfo[0]) {
    const char *contact = options->ContactInfo;
    d += "contact ";
    // The contact text comes from the operator's configuration. A raw line break in it would start
    // a new descriptor item, so such text is written in escaped form on one line.
    if (strchr(contact, '\r') || strchr(contact, '\n'))
      d += string_ptr(esc_for_log(contact)).get();
    else
      d += contact;
    d += "\n";
  }
  if (options->BridgeRelay) {
    // A missing or empty setting becomes "any", and other values are lowercased, so "HTTPS" is
    // written as "https".
    std::string dist = options->BridgeDistribution &&
                               options->BridgeDistribution[0]
                           ? options->BridgeDistribution
                           : "any";
    for (char &c : dist)
      c = char(vek_tolower(c));
    d += "bridge-distribution-request " + dist + "\n";
  }
  // Unlike the older onion key above, this one is mandatory, and without it no descriptor is
  // produced.
  if (!router->onion_curve25519_pkey) {
    log_warn(LD_BUG, "A relay must have an ntor onion key");
    return "";
  }
  char ntor[CURVE25519_BASE64_PADDED_LEN + 1];
  curve25519_public_to_base64(ntor, router->onion_curve25519_pkey, false);
  d += "ntor-onion-key " + std::string(ntor) + "\n";
  if (!append_exit_policy(&d, router))
    return "";
  // The policy lines above leave out IPv6-only rules, so the IPv6 side is given here as a short
  // port summary. It is omitted when it would reject everything.
  if (router->ipv6_exit_policy &&
      !short_policy_is_reject_star(router->ipv6_exit_policy)) {
    string_ptr p6(write_short_policy(router->ipv6_exit_policy));
    d += "ipv6-policy " + std::string(p6.get()) + "\n";
  }
  if (router_should_advertise_begindir(
          options, router->supports_tunnelled_dir_requests))
    d += "tunnelled-dir-server\n";
  if (options->OverloadStatistics) {
    // No line may be available, which is not an error. The text is appended as it is, without a
    // newline being added.
    if (string_ptr overload{rep_hist_get_overload_general_line()})
      d += overload.get();
  }
  return d;
}

}  // namespace

// Returns an allocated string that the caller must free, or null on any failure. The steps depend
// on each other: each signature covers the text before it, so nothing may be inserted or reordered
// once signing has begun.
char *router_dump_router_to_string(routerinfo_t *router,
                                   crypto_pk_t *ident_key,
                                   const crypto_pk_t *tap_key,
                                   const curve25519_keypair_t *ntor_keypair,
                                   const ed25519_keypair_t *signing_keypair) {
  const or_options_t *options = get_options();
  // Signing with another key would give a descriptor whose signature does not match the identity
  // it states, so this is checked before any text is built.
  if (!crypto_pk_eq_keys(ident_key, router->identity_pkey)) {
    log_warn(LD_BUG,
             "Tried to sign a router with a private key that didn't match "
             "router's public key!");
    return nullptr;
  }
  // The Ed25519 parts are all or nothing. Without a signing key pair or its certificate, the
  // identity lines, cross-certificates, family certificates and Ed25519 signature are all absent,
  // and the RSA signature stands alone.
  const vek_cert_t *cert =
      signing_keypair ? router->cache_info.signing_key_cert : nullptr;
  if (cert &&
      !relay_doc_ed_chain_ok(cert, signing_keypair, "router descriptor"))
    return nullptr;

  std::string d = descriptor_body(options, router, ident_key, tap_key,
                                  ntor_keypair, cert);
  if (d.empty())
    return nullptr;
  if (cert) {
    // The keyword and its trailing space are appended first because they are part of the text that
    // the Ed25519 signature covers.
    d += "router-sig-ed25519 ";
    d += relay_doc_ed_signature(d, signing_keypair) + "\n";
  }
  // This line has to be in place before hashing, as the digest runs through it. The Ed25519
  // signature is already in the text, so the RSA signature covers it too.
  d += "router-signature\n";
  char digest[DIGEST_LEN];
  if (router_get_router_hash(d.c_str(), d.size(), digest) < 0)
    return nullptr;
  const std::string sig = relay_doc_rsa_signature(digest, ident_key);
  if (sig.empty()) {
    log_warn(LD_BUG, "Couldn't sign router descriptor");
    return nullptr;
  }
  d += sig + "\n";

  // The parsed copy serves only as a test and is freed at once. A text our own parser rejects is
  // logged in full and never returned.
  routerinfo_t *back = router_parse_entry_from_string(
      d.c_str(), nullptr, 0, 0, nullptr, nullptr);
  if (!back) {
    log_err(LD_BUG, "We just generated a router descriptor we can't parse.");
    log_err(LD_BUG, "Descriptor was: <<%s>>", d.c_str());
    return nullptr;
  }
  routerinfo_free_(back);
  return vek_strdup(d.c_str());
}

// Both paths return an allocated string that the caller owns, even for the fixed rejection text.
// The two flags choose which address families are listed and have no effect when the policy is
// missing or rejects everything.
char *router_dump_exit_policy_to_string(const routerinfo_t *router,
                                        int include_ipv4, int include_ipv6) {
  if (!router->exit_policy || router->policy_is_reject_star)
    return vek_strdup("reject *:*");
  return policy_dump_to_string(router->exit_policy, include_ipv4,
                               include_ipv6);
}
