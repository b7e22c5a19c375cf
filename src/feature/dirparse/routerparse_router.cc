// Parsing and checking one router descriptor.
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "core/or/policy/exit_policy.h"
#include "core/or/policy/policies.h"
#include "core/or/versions/protover_summary.h"
#include "feature/dirparse/policy_parse.h"
#include "feature/dirparse/routerdesc_tokens.h"
#include "feature/dirparse/routerparse.h"
#include "feature/dirparse/routerparse_internal.h"
#include "feature/dirparse/sigcommon.h"
#include "feature/dirparse/token_scratch.h"
#include "feature/dirparse/unparseable.h"
#include "feature/nodelist/nickname.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/net/inaddr.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

namespace {

using ri_ptr = std::unique_ptr<routerinfo_t, free_with<routerinfo_free_>>;

// Start value for a running minimum of certificate expiries: the first real expiry is lower and
// replaces it.
constexpr time_t kNoExpiry = INT64_MAX;

// Reads a decimal port. "9001" gives 9001 and "70000" gives -1. *OUT is written on failure too, so
// callers must test the result. Port 0 passes here; parse_body refuses it later for the OR port.
int parse_port(const char *text, uint16_t *out) {
  int ok = 0;
  const long v = vek_parse_long(text, 10, 0, 65535, &ok, nullptr);
  *out = uint16_t(v);
  return ok ? 0 : -1;
}

int token_index(const smartlist_t *tokens, const directory_token_t *tok) {
  return smartlist_pos(tokens, tok);
}

// "router" nickname address orport socksport dirport.
int parse_router_line(routerinfo_t *ri, smartlist_t *tokens) {
  const directory_token_t *tok = find_by_keyword(tokens, K_ROUTER);
  if (!is_legal_nickname(tok->args[0])) {
    log_warn(LD_DIR, "Router nickname is invalid");
    return -1;
  }
  // Copied because the token's text belongs to the scratch area of parse_router, which ends before
  // the record does.
  ri->nickname = vek_strdup(tok->args[0]);
  uint32_t in4 = 0;
  // inet_pton writes the address in network byte order, which is the form vek_addr_from_ipv4n
  // takes, so no byte swap belongs between the two calls.
  if (vek_inet_pton(AF_INET, tok->args[1], &in4) != 1) {
    log_warn(LD_DIR, "Router address is not an IP address.");
    return -1;
  }
  vek_addr_from_ipv4n(&ri->ipv4_addr, in4);
  if (parse_port(tok->args[2], &ri->ipv4_orport) < 0) {
    log_warn(LD_DIR, "Invalid OR port %s", escaped(tok->args[2]));
    return -1;
  }
  // The dir port is argument 4. Argument 3, the socks port, is passed over without being read or
  // checked.
  if (parse_port(tok->args[4], &ri->ipv4_dirport) < 0) {
    log_warn(LD_DIR, "Invalid dir port %s", escaped(tok->args[4]));
    return -1;
  }
  return 0;
}

// The rate must be at least 1, while burst and capacity may be 0. The upper limit INT_MAX makes
// the casts to uint32_t lossless.
int parse_bandwidth(routerinfo_t *ri, smartlist_t *tokens) {
  const directory_token_t *tok = find_by_keyword(tokens, K_BANDWIDTH);
  int ok = 0;
  ri->bandwidthrate =
      uint32_t(vek_parse_long(tok->args[0], 10, 1, INT_MAX, &ok, nullptr));
  if (!ok) {
    log_warn(LD_DIR, "bandwidthrate %s unreadable or 0. Failing.",
             escaped(tok->args[0]));
    return -1;
  }
  ri->bandwidthburst =
      uint32_t(vek_parse_long(tok->args[1], 10, 0, INT_MAX, &ok, nullptr));
  if (!ok) {
    log_warn(LD_DIR, "Invalid bandwidthburst %s", escaped(tok->args[1]));
    return -1;
  }
  ri->bandwidthcapacity =
      uint32_t(vek_parse_long(tok->args[2], 10, 0, INT_MAX, &ok, nullptr));
  if (!ok) {
    log_warn(LD_DIR, "Invalid bandwidthcapacity %s", escaped(tok->args[2]));
    return -1;
  }
  return 0;
}

// Purpose, uptime, hibernation and publication time.
int parse_state_lines(routerinfo_t *ri, smartlist_t *tokens) {
  // A missing purpose counts as general, but a purpose that is present and unknown rejects the
  // descriptor.
  if (const directory_token_t *tok = find_opt_by_keyword(tokens, A_PURPOSE)) {
    ri->purpose = router_purpose_from_string(tok->args[0]);
    if (ri->purpose == ROUTER_PURPOSE_UNKNOWN)
      return -1;
  } else {
    ri->purpose = ROUTER_PURPOSE_GENERAL;
  }
  // Must follow the choice of purpose. check_rsa_signature copies this flag to the extra-info
  // document of the same relay.
  ri->cache_info.send_unencrypted = ri->purpose == ROUTER_PURPOSE_GENERAL;

  // Optional: without the line, uptime keeps the 0 of the zeroed record. The INT64_MAX limit keeps
  // the cast to a signed type from turning negative.
  if (const directory_token_t *tok = find_opt_by_keyword(tokens, K_UPTIME)) {
    int ok = 0;
    ri->uptime = int64_t(
        vek_parse_uint64(tok->args[0], 10, 0, INT64_MAX, &ok, nullptr));
    if (!ok) {
      log_warn(LD_DIR, "Invalid uptime %s", escaped(tok->args[0]));
      return -1;
    }
  }
  if (const directory_token_t *tok =
          find_opt_by_keyword(tokens, K_HIBERNATING)) {
    // No status is requested, so a malformed argument is not an error here. Whatever number comes
    // back counts, and non-zero means hibernating.
    ri->is_hibernating =
        vek_parse_long(tok->args[0], 10, 0, LONG_MAX, nullptr, nullptr) != 0;
  }
  const directory_token_t *tok = find_by_keyword(tokens, K_PUBLISHED);
  if (parse_iso_time(tok->args[0], &ri->cache_info.published_on) < 0) {
    log_warn(LD_DIR, "Invalid published time %s", escaped(tok->args[0]));
    return -1;
  }
  return 0;
}

// The RSA onion key (optional), the ntor key and the RSA identity key.
int parse_keys(routerinfo_t *ri, smartlist_t *tokens) {
  if (const directory_token_t *tok =
          find_opt_by_keyword(tokens, K_ONION_KEY)) {
    // Tested before the key is stored, so a key with a bad exponent never reaches the record.
    if (!crypto_pk_public_exponent_ok(tok->key)) {
      log_warn(LD_DIR, "Relay's onion key had invalid exponent.");
      return -1;
    }
    // The record keeps the key as bytes with a length, not as a key object. The token still owns
    // its own key, and check_tap_crosscert builds a new object from the bytes.
    router_set_rsa_onion_pkey(tok->key, &ri->onion_pkey, &ri->onion_pkey_len);
  }
  const directory_token_t *ntor = find_by_keyword(tokens, K_ONION_KEY_NTOR);
  // Hung on the record before decoding, so if the decode fails the buffer is released along with
  // the record.
  ri->onion_curve25519_pkey = vek_new_zero<curve25519_public_key_t>();
  if (curve25519_public_from_base64(ri->onion_curve25519_pkey,
                                    ntor->args[0]) < 0) {
    log_warn(LD_DIR, "Bogus ntor-onion-key in routerinfo");
    return -1;
  }
  directory_token_t *id = find_by_keyword(tokens, K_SIGNING_KEY);
  // The key moves from the token to the record. Clearing the token's pointer matters: otherwise
  // both would hold the same key and both cleanups would free it.
  ri->identity_pkey = id->key;
  id->key = nullptr;
  // The digest computed here is what the TAP cross-certificate and the "fingerprint" line are
  // compared with, so parse_keys has to run before both checks.
  if (crypto_pk_get_digest(ri->identity_pkey,
                           ri->cache_info.identity_digest) < 0) {
    log_warn(LD_DIR, "Couldn't calculate key digest");
    return -1;
  }
  return 0;
}

// The TAP cross-certificate: the onion key signed the identity digest and
// the master key.
int check_tap_crosscert(const routerinfo_t *ri, smartlist_t *tokens,
                        const ed25519_public_key_t *master_key) {
  const directory_token_t *cc = find_by_keyword(tokens, K_ONION_KEY_CROSSCERT);
  // A new key object that this function owns. The branches below set r instead of returning, so
  // that each of them reaches the crypto_pk_free.
  crypto_pk_t *onion =
      router_get_rsa_onion_pkey(ri->onion_pkey, ri->onion_pkey_len);
  if (!onion) {
    log_warn(LD_DIR, "No pubkey for TAP cross-verification.");
    return -1;
  }
  int r = -1;
  if (strcmp(cc->object_type, "CROSSCERT")) {
    log_warn(LD_DIR, "Wrong object type on onion-key-crosscert in descriptor");
  } else if (check_tap_onion_key_crosscert(
                 reinterpret_cast<const uint8_t *>(cc->object),
                 int(cc->object_size), onion, master_key,
                 reinterpret_cast<const uint8_t *>(
                     ri->cache_info.identity_digest)) < 0) {
    log_warn(LD_DIR, "Incorrect TAP cross-verification");
  } else {
    r = 0;
  }
  crypto_pk_free(onion);
  return r;
}

// "identity-ed25519" next to "router", "router-sig-ed25519" second to last,
// and the object types and sign bit of the ntor cross-certificate.
int check_ed_positions(smartlist_t *tokens, int *sign_bit_out) {
  const directory_token_t *router = find_by_keyword(tokens, K_ROUTER);
  const directory_token_t *cert = find_by_keyword(tokens, K_IDENTITY_ED25519);
  const directory_token_t *sig = find_by_keyword(tokens, K_ROUTER_SIG_ED25519);
  const directory_token_t *cc =
      find_by_keyword(tokens, K_NTOR_ONION_KEY_CROSSCERT);
  const int ri = token_index(tokens, router), ci = token_index(tokens, cert);
  // The position is relative to "router" because annotation tokens share this list and come first.
  // With two annotations "router" is at index 2, and the certificate must be at 1 or 3.
  if (ci != ri - 1 && ci != ri + 1) {
    log_warn(LD_DIR, "Ed25519 certificate in wrong position");
    return -1;
  }
  // Counted from the end, so annotations in front do not matter: in a list of 20 the signature
  // must be at index 18, with one item after it.
  if (token_index(tokens, sig) != smartlist_len(tokens) - 2) {
    log_warn(LD_DIR, "Ed25519 signature in wrong position");
    return -1;
  }
  if (strcmp(cc->object_type, "ED25519 CERT")) {
    log_warn(LD_DIR,
             "Wrong object type on ntor-onion-key-crosscert in descriptor");
    return -1;
  }
  // The whole argument must be "0" or "1". "01" fails, which is why looking at the first character
  // alone is enough to read the bit below.
  if (strcmp(cc->args[0], "0") && strcmp(cc->args[0], "1")) {
    log_warn(LD_DIR, "Bad sign bit on ntor-onion-key-crosscert");
    return -1;
  }
  *sign_bit_out = cc->args[0][0] == '1';
  return 0;
}

// Everything Ed25519: the identity certificate, the master key, the
// cross-certificates and the descriptor's own signature, verified in one
// batch. S and LEN are the descriptor from its "router" line.
int check_ed25519(routerinfo_t *ri, smartlist_t *tokens, const char *s,
                  size_t len) {
  // The onion key and its cross-certificate must both be present or both be absent. The later
  // steps then need just this one flag.
  const bool has_tap = find_opt_by_keyword(tokens, K_ONION_KEY) != nullptr;
  if (has_tap != (find_opt_by_keyword(tokens, K_ONION_KEY_CROSSCERT) !=
                  nullptr)) {
    log_warn(LD_DIR, "Router descriptor had only one of (onion-key, "
                     "onion-key-crosscert).");
    return -1;
  }
  vek_cert_t *cert = routerparse_identity_cert(
      find_by_keyword(tokens, K_IDENTITY_ED25519));
  if (!cert)
    return -1;
  // The record holds the certificate from here on, so the error returns below leave it alone.
  // parse_family reads the master key from it later.
  ri->cache_info.signing_key_cert = cert;
  // Points into the certificate, so it stays valid only as long as the record keeps that
  // certificate.
  const ed25519_public_key_t *master = &cert->signing_key;
  // Checked apart from the batch because the onion key is an RSA key. It needs the onion key bytes
  // and the identity digest that parse_keys stored.
  if (has_tap && check_tap_crosscert(ri, tokens, master) < 0)
    return -1;
  int sign_bit = 0;
  if (check_ed_positions(tokens, &sign_bit) < 0)
    return -1;

  // The master key appears twice, in its own line and inside the certificate, and the two must
  // agree. From here on the certificate's copy is used.
  ed25519_public_key_t declared;
  const directory_token_t *mk = find_by_keyword(tokens, K_MASTER_KEY_ED25519);
  if (ed25519_public_from_base64(&declared, mk->args[0]) < 0) {
    log_warn(LD_DIR, "Can't parse ed25519 master key");
    return -1;
  }
  if (!ed25519_pubkey_eq(&declared, master)) {
    log_warn(LD_DIR, "Ed25519 master key does not match key in certificate");
    return -1;
  }
  const directory_token_t *cc_tok =
      find_by_keyword(tokens, K_NTOR_ONION_KEY_CROSSCERT);
  // Needed only for the checks in this function, so the smart pointer frees it on return and the
  // record does not keep it.
  vek_cert_ptr ntor_cc(vek_cert_parse(
      reinterpret_cast<const uint8_t *>(cc_tok->object), cc_tok->object_size));
  if (!ntor_cc) {
    log_warn(LD_DIR, "Couldn't parse ntor-onion-key-crosscert cert");
    return -1;
  }
  // The signed key must be the master key. That makes the certificate a statement by the ntor key
  // about this relay's identity, not about some other key.
  if (ntor_cc->cert_type != CERT_TYPE_ONION_ID ||
      !ed25519_pubkey_eq(&ntor_cc->signed_key, master)) {
    log_warn(LD_DIR, "Invalid contents for ntor-onion-key-crosscert cert");
    return -1;
  }
  ed25519_public_key_t ntor_ed;
  // A curve25519 public key is one coordinate and fits two Ed25519 points that differ in sign. The
  // sign bit from the cross-certificate picks the right one; with the wrong bit the signature
  // check fails.
  if (ed25519_public_key_from_curve25519_public_key(
          &ntor_ed, ri->onion_curve25519_pkey, sign_bit) < 0) {
    log_warn(LD_DIR, "Error converting onion key to ed25519");
    return -1;
  }
  uint8_t digest[DIGEST256_LEN];
  // The signed region begins at "router ", so annotations in front of that line are not covered.
  if (routerparse_ed_signed_digest(
          s, len, "router ", "Can't find ed25519-signed portion of descriptor",
          digest) < 0)
    return -1;

  // The entries refer to keys and messages by pointer. The certificates, ntor_ed and digest must
  // therefore stay in scope until the batch has run.
  ed25519_checkable_t checks[3];
  // Shared by the next two calls, which leave the earlier of the two expiries in it: with
  // certificates ending at times 1000 and 800, it ends up as 800.
  time_t expiration = kNoExpiry;
  if (vek_cert_get_checkable_sig(&checks[0], cert, nullptr, &expiration) < 0) {
    log_err(LD_BUG, "Couldn't create 'checkable' for cert.");
    return -1;
  }
  // Here the signing key is passed in: it is the converted ntor key, and the certificate counts
  // only if that key made the signature.
  if (vek_cert_get_checkable_sig(&checks[1], ntor_cc.get(), &ntor_ed,
                                 &expiration) < 0) {
    log_err(LD_BUG, "Couldn't create 'checkable' for ntor_cc_cert.");
    return -1;
  }
  // The || fixes the order: the third entry is filled before the batch reads it, and the batch is
  // skipped when the signature cannot be decoded.
  if (routerparse_desc_signature(&checks[2],
                                 find_by_keyword(tokens, K_ROUTER_SIG_ED25519),
                                 &cert->signed_key, digest) < 0 ||
      routerparse_check_batch(checks, 3) < 0)
    return -1;
  // Stored once the signatures have passed. parse_family may lower it further, so it must not run
  // before this function.
  ri->cert_expiration_time = expiration;
  return 0;
}

// The line is optional, and its absence is no error. When present it must repeat the digest that
// parse_keys computed from the identity key, so it adds a check but no data.
int parse_fingerprint(const routerinfo_t *ri, smartlist_t *tokens) {
  const directory_token_t *tok = find_opt_by_keyword(tokens, K_FINGERPRINT);
  if (!tok)
    return 0;
  // The digits may be written in groups, so spaces are dropped first: "ABCD EF01" becomes
  // "ABCDEF01".
  std::string hex;
  for (const char *p = tok->args[0]; *p; ++p) {
    if (*p != ' ')
      hex += *p;
  }
  char d[DIGEST_LEN];
  // The length is counted without the spaces, and two digits make one byte of the digest.
  if (hex.size() != 2 * DIGEST_LEN ||
      base16_decode(d, sizeof(d), hex.data(), hex.size()) != DIGEST_LEN) {
    log_warn(LD_DIR, "Couldn't decode router fingerprint %s",
             escaped(tok->args[0]));
    return -1;
  }
  if (memcmp(d, ri->cache_info.identity_digest, DIGEST_LEN)) {
    // Printed without escaped(): the decode above has succeeded, so the text holds just hex digits
    // and spaces.
    log_warn(LD_DIR, "Fingerprint '%s' does not match identity digest.",
             tok->args[0]);
    return -1;
  }
  return 0;
}

// The platform stays null when the line is missing, and the summary is computed from that null.
// parse_body puts in "<unknown>" only afterwards, so the placeholder never reaches
// summarize_protover_flags.
void parse_texts(routerinfo_t *ri, smartlist_t *tokens) {
  if (const directory_token_t *tok = find_opt_by_keyword(tokens, K_PLATFORM))
    ri->platform = vek_strdup(tok->args[0]);
  ri->protocol_list = vek_strdup(find_by_keyword(tokens, K_PROTO)->args[0]);
  if (const directory_token_t *tok = find_opt_by_keyword(tokens, K_CONTACT))
    ri->contact_info = vek_strdup(tok->args[0]);
  summarize_protover_flags(&ri->pv, ri->protocol_list, ri->platform);
}

// One "accept" or "reject" entry appended to the exit policy.
int add_policy_entry(routerinfo_t *ri, directory_token_t *tok) {
  addr_policy_t *entry = router_parse_addr_policy(tok,
                                                  ADDR_PATTERN_STAR_IPV4_ONLY);
  if (!entry) {
    log_warn(LD_DIR, "Error in exit policy");
    return -1;
  }
  // An IPv6 address in an "accept" or "reject" line costs the whole descriptor, not just the
  // entry. The IPv6 policy comes from its own line, read in parse_policies.
  if (vek_addr_family(&entry->addr) == AF_INET6) {
    log_warn(LD_DIR,
             "Mismatch between field type and address type in exit policy "
             "'%s'. Discarding entire router descriptor.",
             tok->n_args == 1 ? tok->args[0] : "");
    log_warn(LD_DIR, "Error in exit policy");
    // The entry is not in the list yet, so it must be freed here. Once added, it belongs to the
    // record's policy.
    addr_policy_free(entry);
    return -1;
  }
  smartlist_add(ri->exit_policy, entry);
  return 0;
}

// The exit policy, its IPv6 summary and whether together they refuse
// everything.
int parse_policies(routerinfo_t *ri, smartlist_t *tokens) {
  if (find_opt_by_keyword(tokens, K_REJECT6) ||
      find_opt_by_keyword(tokens, K_ACCEPT6)) {
    log_warn(LD_DIR, "Rejecting router with reject6/accept6 line: they crash "
                     "older Veks.");
    return -1;
  }
  // The outcome is not tested, so a descriptor without an IPv6 OR port is still accepted.
  find_single_ipv6_orport(tokens, K_OR_ADDRESS, &ri->ipv6_addr,
                          &ri->ipv6_orport);
  ri->exit_policy = smartlist_new();
  // Entries are appended in the order of the document, which matters because an exit policy is
  // decided by the first entry that matches.
  for (auto *tok : smartlist_items<directory_token_t>(tokens)) {
    if ((tok->tp == K_ACCEPT || tok->tp == K_REJECT) &&
        add_policy_entry(ri, tok) < 0)
      return -1;
  }
  // No default policy is filled in: a descriptor needs at least one "accept" or "reject" line.
  if (!smartlist_len(ri->exit_policy)) {
    log_warn(LD_DIR, "No exit policy tokens in descriptor.");
    return -1;
  }
  // Passes the address of the list pointer, so the list may be replaced; do not keep an older copy
  // of the pointer across this call. It runs before the reject-star test below, which therefore
  // sees the expanded entries.
  policy_expand_private(&ri->exit_policy);
  // A line with an empty argument is treated like a missing one: ipv6_exit_policy stays null.
  if (const directory_token_t *tok =
          find_opt_by_keyword(tokens, K_IPV6_POLICY);
      tok && *tok->args[0]) {
    ri->ipv6_exit_policy = parse_short_policy(tok->args[0]);
    if (!ri->ipv6_exit_policy) {
      log_warn(LD_DIR, "Error in ipv6-policy %s", escaped(tok->args[0]));
      return -1;
    }
  }
  // A missing IPv6 policy counts as refusing all IPv6. "reject *:*" alone gives true, but together
  // with an IPv6 policy that accepts port 443 it gives false.
  ri->policy_is_reject_star =
      policy_is_reject_star(ri->exit_policy, AF_INET, 1) &&
      (!ri->ipv6_exit_policy ||
       short_policy_is_reject_star(ri->ipv6_exit_policy));
  return 0;
}

int parse_family(routerinfo_t *ri, smartlist_t *tokens) {
  const directory_token_t *tok = find_opt_by_keyword(tokens, K_FAMILY);
  if (tok) {
    // Created as soon as the line exists, so a null list means "no family line". One illegal name
    // rejects the descriptor, and the partly filled list goes away with the record.
    ri->declared_family = smartlist_new();
    for (int i = 0; i < tok->n_args; ++i) {
      if (!is_legal_nickname_or_hexdigest(tok->args[i])) {
        log_warn(LD_DIR, "Illegal nickname %s in family line",
                 escaped(tok->args[i]));
        return -1;
      }
      smartlist_add_strdup(ri->declared_family, tok->args[i]);
    }
  }
  // Reads the master key and the expiry that check_ed25519 stored, so that check has to come
  // first. A family certificate that ends sooner lowers the expiry of the whole descriptor.
  return routerparse_family_certs(tokens,
                                  &ri->cache_info.signing_key_cert->signing_key,
                                  &ri->family_ids, &ri->cert_expiration_time);
}

// The presence of a line is what counts; arguments are not looked at. Tunnelled directory requests
// have a second source: a non-zero dir port sets the flag even without the line.
void parse_flags(routerinfo_t *ri, smartlist_t *tokens) {
  ri->caches_extra_info =
      find_opt_by_keyword(tokens, K_CACHES_EXTRA_INFO) != nullptr;
  ri->allow_single_hop_exits =
      find_opt_by_keyword(tokens, K_ALLOW_SINGLE_HOP_EXITS) != nullptr;
  ri->wants_to_be_hs_dir =
      find_opt_by_keyword(tokens, K_HIDDEN_SERVICE_DIR) != nullptr;
  ri->supports_tunnelled_dir_requests =
      find_opt_by_keyword(tokens, K_TUNNELLED_DIR_SERVER) != nullptr ||
      ri->ipv4_dirport != 0;
}

// Problems here are only logged: the descriptor stays good.
void parse_extra_info_digest(routerinfo_t *ri, smartlist_t *tokens) {
  const directory_token_t *tok =
      find_opt_by_keyword(tokens, K_EXTRA_INFO_DIGEST);
  if (!tok)
    return;
  signed_descriptor_t *sd = &ri->cache_info;
  // The length test comes first because the decoder is told to read HEX_DIGEST_LEN characters.
  if (strlen(tok->args[0]) != HEX_DIGEST_LEN) {
    log_warn(LD_DIR, "Invalid extra info digest %s", escaped(tok->args[0]));
  } else if (base16_decode(sd->extra_info_digest, DIGEST_LEN, tok->args[0],
                           HEX_DIGEST_LEN) != DIGEST_LEN) {
    log_warn(LD_DIR, "Invalid extra info digest");
  }
  // The SHA-256 digest is an optional second argument. It is read even when the first one was bad,
  // since neither problem ends the function.
  if (tok->n_args >= 2 &&
      digest256_from_base64(sd->extra_info_digest256, tok->args[1]) < 0)
    log_warn(LD_DIR, "Invalid extra info digest256 %s", escaped(tok->args[1]));
}

// Steps from the "router" line to the RSA signature. S..EOS is the
// document from its "router" line; *CAN_DL_AGAIN is set once only the
// signature is left.
int parse_body(routerinfo_t *ri, smartlist_t *tokens, const char *s,
               const char *eos, int *can_dl_again) {
  // The || chain runs left to right, and the order is part of the logic. check_ed25519 needs the
  // onion keys and identity digest from parse_keys, and parse_fingerprint needs that digest as
  // well.
  if (parse_router_line(ri, tokens) < 0 || parse_bandwidth(ri, tokens) < 0 ||
      parse_state_lines(ri, tokens) < 0 || parse_keys(ri, tokens) < 0 ||
      check_ed25519(ri, tokens, s, size_t(eos - s)) < 0 ||
      parse_fingerprint(ri, tokens) < 0)
    return -1;
  parse_texts(ri, tokens);
  if (parse_policies(ri, tokens) < 0 || parse_family(ri, tokens) < 0)
    return -1;
  parse_flags(ri, tokens);
  parse_extra_info_digest(ri, tokens);
  // parse_port lets 0 through, so it is refused here, while *can_dl_again is still 0.
  if (!ri->ipv4_orport) {
    log_warn(LD_DIR, "or_port unreadable or 0. Failing.");
    return -1;
  }
  *can_dl_again = 1;
  // Verifies against the digest that parse_router stored before calling this function. A failure
  // here is the one case where the caller gets null together with *can_dl_again at 1.
  if (check_signature_token(ri->cache_info.signed_descriptor_digest,
                            DIGEST_LEN,
                            find_by_keyword(tokens, K_ROUTER_SIGNATURE),
                            ri->identity_pkey, 0, "router descriptor") < 0)
    return -1;
  // Filled in last, after parse_texts has used the null to compute the protocol summary.
  if (!ri->platform)
    ri->platform = vek_strdup("<unknown>");
  return 0;
}

// Where the "router" line of [S, EOS) starts, or null.
const char *find_router_line(const char *s, const char *eos) {
  // "router " is 7 characters long, so at least 7 bytes must remain. This case needs its own test
  // because no newline comes before the first line.
  if (eos - s > 6 && fast_memcmpstart(s, size_t(eos - s), "router ") == 0)
    return s;
  // With the newline in the pattern, "router " in the middle of a line does not match.
  const auto *nl = static_cast<const char *>(
      vek_memstr(s, size_t(eos - s), "\nrouter "));
  // Steps over the newline, so the result points at the "r".
  return nl ? nl + 1 : nullptr;
}

// The record's stored text: prepended annotations, then the document.
char *body_copy(const char *prepend, size_t prepend_len, const char *s,
                const char *eos) {
  const size_t len = size_t(eos - s);
  // One byte more for the NUL: 30 bytes of annotations and 2000 of document need 2031, with the
  // NUL at index 2030.
  auto *body = static_cast<char *>(vek_malloc(prepend_len + len + 1));
  // PREPEND may be null when its length is 0, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (prepend_len)
    memcpy(body, prepend, prepend_len);
  memcpy(body + prepend_len, s, len);
  body[prepend_len + len] = '\0';
  return body;
}

// Everything up to the parse of the body; *CAN_DL_AGAIN as above.
routerinfo_t *parse_router(const char *s, const char *end, int cache_copy,
                           int allow_annotations, const char *prepend,
                           int *can_dl_again) {
  // Removes surplus newlines but keeps one: a text ending in three of them loses two. The caller's
  // END is not changed.
  while (end - s > 2 && end[-1] == '\n' && end[-2] == '\n')
    --end;
  token_scratch toks;
  const size_t prepend_len = prepend ? strlen(prepend) : 0;
  // Tokenized before the document, so these tokens come first in the shared list. Positions must
  // therefore be taken relative to "router" or to the end of the list. An empty PREPEND is treated
  // like none.
  if (prepend_len &&
      tokenize_string(toks.area, prepend, prepend + prepend_len, toks.list,
                      routerdesc_token_table, TS_NO_CHECK) < 0) {
    log_warn(LD_DIR, "Error tokenizing router descriptor (annotations).");
    return nullptr;
  }
  const char *start = find_router_line(s, end);
  if (!start) {
    log_warn(LD_DIR, "No router keyword found.");
    return nullptr;
  }
  // Text in front of the "router" line counts as annotations and is accepted only when the caller
  // allows them. Its tokens go into the same list as the document's.
  if (start != s) {
    if (!allow_annotations) {
      log_warn(LD_DIR, "Found unexpected annotations on router descriptor not "
                       "loaded from disk.  Dropping it.");
      return nullptr;
    }
    if (tokenize_string(toks.area, s, start, toks.list, routerdesc_token_table,
                        TS_NO_CHECK) < 0) {
      log_warn(LD_DIR, "Error tokenizing router descriptor (annotations).");
      return nullptr;
    }
  }
  // Searched as a line start with a trailing space, so a longer keyword that begins with "proto"
  // does not count.
  if (!vek_memstr(start, size_t(end - start), "\nproto ")) {
    log_debug(LD_DIR, "Found an obsolete router descriptor. Rejecting "
                      "quietly.");
    return nullptr;
  }
  char digest[DIGEST_LEN];
  // Hashed from the "router" line, so the same descriptor has the same digest with or without
  // annotations.
  if (router_get_router_hash(start, size_t(end - start), digest) < 0) {
    log_warn(LD_DIR, "Couldn't compute router hash.");
    return nullptr;
  }
  // Prepended annotations allow annotation tokens already in the list but no new ones in the
  // document. ALLOW_ANNOTATIONS permits them without that limit, and with neither the flags are 0.
  // The entry point asserts that a caller does not use both.
  const int flags = prepend_len ? TS_ANNOTATIONS_OK | TS_NO_NEW_ANNOTATIONS
                    : allow_annotations ? TS_ANNOTATIONS_OK
                                        : 0;
  if (tokenize_string(toks.area, start, end, toks.list, routerdesc_token_table,
                      flags) < 0) {
    log_warn(LD_DIR, "Error tokenizing router descriptor.");
    return nullptr;
  }
  if (smartlist_len(toks.list) < 2) {
    log_warn(LD_DIR, "Impossibly short router descriptor.");
    return nullptr;
  }

  // The smart pointer frees the partly filled record if parse_body fails. release() passes it to
  // the caller on success.
  ri_ptr ri(vek_new_zero<routerinfo_t>());
  signed_descriptor_t *sd = &ri->cache_info;
  // Set by hand because the zeroed record would hold 0, which is a valid list index; -1 means "not
  // in a list".
  sd->routerlist_index = -1;
  // check_ed25519 replaces this with a real expiry before parse_family compares against it.
  ri->cert_expiration_time = kNoExpiry;
  // Counts both kinds of annotation, as body_copy stores both. With 50 bytes in front of "router"
  // and nothing prepended it is 50, and the signed text starts at body + 50.
  sd->annotations_len = prepend_len + size_t(start - s);
  sd->signed_descriptor_len = size_t(end - start);
  // The copy starts at S, not at START, so that annotations found in the input are stored too and
  // annotations_len stays right.
  if (cache_copy)
    sd->signed_descriptor_body = body_copy(prepend, prepend_len, s, end);
  // parse_body verifies the RSA signature against this digest, so it must be in place before the
  // call.
  memcpy(sd->signed_descriptor_digest, digest, DIGEST_LEN);
  if (parse_body(ri.get(), toks.list, start, end, can_dl_again) < 0)
    return nullptr;
  return ri.release();
}

}  // namespace

// Returns a new record that the caller owns, or null after the rejected text has been passed to
// dump_desc. *CAN_DL_AGAIN_OUT may be null; otherwise it is set on success and on failure.
routerinfo_t *router_parse_entry_from_string(const char *s, const char *end,
                                             int cache_copy,
                                             int allow_annotations,
                                             const char *prepend_annotations,
                                             int *can_dl_again_out) {
  // Annotations come either from the input or from the caller. The test is on the pointer, so even
  // an empty prepended string may not be combined with ALLOW_ANNOTATIONS.
  vek_assert(!(allow_annotations && prepend_annotations));
  if (!end)
    end = s + strlen(s);
  // A local flag, so the steps below can write to it without testing for null. It stays 0 unless
  // parse_body gets as far as the RSA signature.
  int can_dl_again = 0;
  routerinfo_t *ri = parse_router(s, end, cache_copy, allow_annotations,
                                  prepend_annotations, &can_dl_again);
  // Copied into a string to get a terminating NUL, which the input range need not have.
  if (!ri)
    dump_desc(std::string(s, end).c_str(), "router descriptor");
  if (can_dl_again_out)
    *can_dl_again_out = can_dl_again;
  return ri;
}
