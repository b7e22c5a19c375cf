// Building the relay's own descriptor record and extra-info record from
// the options, the keys and what is known of our addresses, and signing
// both.
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/ports.h"
#include "core/or/conn_type.h"
#include "core/or/policy/exit_policy.h"
#include "core/or/policy/policies.h"
#include "core/or/policy/port_cfg_st.h"
#include "core/or/versions/protover.h"
#include "feature/dircache/dirserv.h"
#include "feature/dirparse/sigcommon.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/extrainfo.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nickname.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodefamily.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/dns.h"
#include "feature/relay/relay_config.h"
#include "feature/relay/relay_ports.h"
#include "feature/relay/relay_find_addr.h"
#include "feature/relay/router.h"
#include "feature/relay/router_extrainfo.h"
#include "feature/relay/routerkeys.h"
#include "feature/stats/bwhist.h"
#include "lib/container/smartlist.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/osinfo/uname.h"
#include "lib/version/vek_version.h"

namespace {

// Turns the options, the held keys and the known addresses into a signed router record and its
// matching extra-info record. router_build_fresh_descriptor drives the work: build_record fills in
// the fields, build_extrainfo makes and signs the extra-info text, and its digests go into the
// router record before that record is dumped and signed. This order is fixed, because the router
// text has to carry the digests. On success the caller gets both records; on failure they are
// freed here. The only state kept between builds is the list of family names already warned about.
constexpr size_t kPlatformLen = 256;

// MyFamily entries already warned about since the last reload.
smartlist_t *family_warned_names = nullptr;

// Whether NAME was already warned about; remembers it otherwise.
bool warned_before(const char *name) {
  // Made on first use, and again after router_reset_warnings has dropped it.
  if (!family_warned_names)
    family_warned_names = smartlist_new();
  if (smartlist_contains_string(family_warned_names, name))
    return true;
  // Stores a copy, because NAME points into the options, which may be replaced while this list
  // lives on.
  smartlist_add_strdup(family_warned_names, name);
  return false;
}

// The "$" form of a known node.
std::string dollar_hex(const node_t *node) {
  // A 20-byte identity gives 40 hex digits plus the terminating NUL; with the "$" the result is 41
  // characters long.
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), node->identity, DIGEST_LEN);
  return std::string("$") + hex;
}

// The declared family list: MyFamily resolved against the nodes we know
// plus ourselves, in canonical order; null when only we remain.
smartlist_t *get_my_declared_family(const or_options_t *options) {
  // A bridge declares no family even when MyFamily is set, so its descriptor does not tie it to
  // other relays.
  if (!options->MyFamily_ || options->BridgeRelay)
    return nullptr;
  smartlist_t *members = smartlist_new();
  for (const config_line_t *line = options->MyFamily_; line;
       line = line->next) {
    const char *name = line->value;
    // Our own name is skipped whatever its case, since we join the family by digest further down.
    if (!strcasecmp(name, options->Nickname ? options->Nickname : ""))
      continue;
    const node_t *member = node_get_by_nickname(name, NNF_NO_WARN_UNNAMED);
    if (member) {
      const std::string fp = dollar_hex(member);
      // The order of the tests matters: warned_before also records the name, so it may run only
      // when a warning would follow.
      if (!is_legal_hexdigest(name) && !warned_before(name)) {
        string_ptr esc(esc_for_log(name));
        log_warn(LD_CONFIG,
                 "There is a router named %s in my declared family, but it "
                 "wasn't listed by digest. Please consider saying %s "
                 "instead, if that's what you meant.",
                 esc.get(), fp.c_str());
      }
      // Adds the fingerprint, not NAME, so a relay given by nickname on one line and by digest on
      // another yields the same string twice.
      smartlist_add_strdup(members, fp.c_str());
      continue;
    }
    if (is_legal_nickname_or_hexdigest(name)) {
      if (!is_legal_hexdigest(name) && !warned_before(name)) {
        string_ptr esc(esc_for_log(name));
        log_warn(LD_CONFIG,
                 "There is a router named %s in my declared family, but I "
                 "have no descriptor for it. I'll use the nickname as is, "
                 "but this may confuse clients. Please list it by identity "
                 "digest instead.",
                 esc.get());
      }
      // An unknown member is kept as written, so a relay whose descriptor we have not seen yet is
      // not lost from the family.
      smartlist_add_strdup(members, name);
    } else if (!warned_before(name)) {
      string_ptr esc(esc_for_log(name));
      log_warn(LD_CONFIG,
               "There is a router named %s in my declared family, but that "
               "isn't a legal digest or nickname. Skipping it.",
               esc.get());
    }
  }
  const char *me = router_get_my_id_digest();
  // Going through nodefamily_t instead of joining MEMBERS gives the canonical order. Our own
  // digest is passed in here, which is why a list of one is expected to be just us.
  nodefamily_t *family = nodefamily_from_members(
      members, reinterpret_cast<const uint8_t *>(me),
      NODEFAMILY_WARN_MALFORMED, nullptr);
  smartlist_free_all(members);
  string_ptr text(nodefamily_format(family));
  nodefamily_free(family);
  smartlist_t *list = smartlist_new();
  smartlist_split_string(list, text.get(), " ",
                         SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY, 0);
  // A family of one says nothing, so it becomes null. This happens when each MyFamily entry was
  // skipped or named us. A single element that is not us is unexpected; it is logged and the list
  // is kept.
  if (smartlist_len(list) == 1) {
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), me, DIGEST_LEN);
    const char *only = static_cast<const char *>(smartlist_get(list, 0));
    if (only[0] == '$' && !strcmp(only + 1, hex)) {
      smartlist_free_all(list);
      return nullptr;
    }
    log_warn(LD_BUG,
             "Found a singleton family list with an element that wasn't "
             "us! Element was %s",
             escaped(only));
  }
  return list;
}

// Warns when no configured listener of TYPE covers ADDR at the port the
// descriptor gives for it.
void check_address_consistency(const or_options_t *options,
                               const vek_addr_t *addr, uint8_t type) {
  vek_assert(type == CONN_TYPE_OR_LISTENER || type == CONN_TYPE_DIR_LISTENER);
  const int family = vek_addr_family(addr);
  const bool is_or = type == CONN_TYPE_OR_LISTENER;
  // The DirPort lookup takes no family, so an IPv6 address is checked against the same DirPort
  // number as an IPv4 one.
  const uint16_t port = is_or ? routerconf_find_or_port(options, family)
                              : routerconf_find_dir_port(options, 0);
  const smartlist_t *ports = get_configured_ports();
  const port_cfg_t *first = nullptr;
  for (int i = 0; i < smartlist_len(ports); ++i) {
    auto *p = static_cast<const port_cfg_t *>(smartlist_get(ports, i));
    if (p->type != type || p->is_unix_socket ||
        vek_addr_family(&p->addr) != family)
      continue;
    // Remembered only so that the warning can name a configured address.
    if (!first)
      first = p;
    // A listener on the null (wildcard) address covers any published address. One with AUTO_PORT
    // passes whatever port is published, since the configuration holds no fixed number to compare.
    const bool addr_ok = vek_addr_is_null(&p->addr) ||
                         vek_addr_compare(&p->addr, addr, CMP_EXACT) == 0;
    if (addr_ok && (p->port == port || p->port == AUTO_PORT))
      return;
  }
  // With no listener of this type and family there is nothing to compare, as on a relay without a
  // DirPort.
  if (!first)
    return;
  const char *fam = family == AF_INET ? "IPv4" : "IPv6";
  const char *kind = is_or ? "OR" : "Dir";
  char configured[VEK_ADDR_BUF_LEN], published[VEK_ADDR_BUF_LEN];
  vek_addr_to_str(configured, &first->addr, sizeof(configured), 0);
  vek_addr_to_str(published, addr, sizeof(published), 0);
  log_warn(LD_CONFIG,
           "The %s %sPort address %s does not match the descriptor address "
           "%s. If you have a static public IPv4 address, use 'Address <%s>' "
           "and 'OutboundBindAddress <%s>'. If you are behind a NAT, use two "
           "%sPort lines: '%sPort <PublicPort> NoListen' and '%sPort "
           "<InternalPort> NoAdvertise'.",
           fam, kind, configured, published, fam, fam, kind, kind, kind);
}

void fill_exit_policy(routerinfo_t *ri, const or_options_t *options,
                      const vek_addr_t *ipv6) {
  // A relay that cannot resolve names is no use as an exit, so broken DNS gives a plain reject
  // policy whatever the options say.
  if (dns_seems_to_be_broken() || has_dns_init_failed()) {
    policies_exit_policy_append_reject_star(&ri->exit_policy);
  } else {
    policies_parse_exit_policy_from_options(options, &ri->ipv4_addr, ipv6,
                                            &ri->exit_policy);
  }
  // Both families must be rejected: a policy that refuses all of IPv4 but accepts some IPv6 leaves
  // the flag false.
  ri->policy_is_reject_star =
      policy_is_reject_star(ri->exit_policy, AF_INET, 1) &&
      policy_is_reject_star(ri->exit_policy, AF_INET6, 1);
  // The full policy is reduced to its summary text and parsed back into the short form. Without
  // IPv6Exit, or without a summary, ipv6_exit_policy stays null.
  if (options->IPv6Exit) {
    string_ptr summary(policy_summarize(ri->exit_policy, AF_INET6));
    if (summary)
      ri->ipv6_exit_policy = parse_short_policy(summary.get());
  }
}

// The routerinfo without its text, or null with *ERR set.
routerinfo_t *build_record(const or_options_t *options, time_t now,
                           int *err) {
  vek_addr_t ipv4, ipv6;
  if (!relay_find_addr_to_publish(options, AF_INET, RELAY_FIND_ADDR_NO_FLAG,
                                  &ipv4)) {
    log_info(LD_CONFIG,
             "Don't know my address while generating descriptor. Launching "
             "circuit to authority to learn it.");
    // Starts the lookup without waiting for its answer. This build fails, and a later one can use
    // the address once it is known. Nothing has been allocated yet, so there is nothing to free.
    relay_addr_learn_from_dirauth();
    *err = VEK_ROUTERINFO_ERROR_NO_EXT_ADDR;
    return nullptr;
  }
  check_address_consistency(options, &ipv4, CONN_TYPE_OR_LISTENER);
  check_address_consistency(options, &ipv4, CONN_TYPE_DIR_LISTENER);

  // The zeroing matters: ipv6_orport, onion_pkey and signing_key_cert keep their 0 or null when
  // the step that would set them is skipped.
  auto *ri = static_cast<routerinfo_t *>(vek_malloc_zero(sizeof(routerinfo_t)));
  // Marks a record that is in no router list; the 0 left by the allocation would read as the first
  // slot.
  ri->cache_info.routerlist_index = -1;
  ri->nickname = vek_strdup(options->Nickname ? options->Nickname : "Unnamed");
  vek_addr_copy(&ri->ipv4_addr, &ipv4);
  ri->ipv4_orport = routerconf_find_or_port(options, AF_INET);
  ri->ipv4_dirport = routerconf_find_dir_port(options, 0);
  // Set before the lookup, so that without a usable IPv6 address the field holds a proper
  // "unspecified" value.
  vek_addr_make_unspec(&ri->ipv6_addr);
  if (relay_find_addr_to_publish(options, AF_INET6, RELAY_FIND_ADDR_NO_FLAG,
                                 &ipv6)) {
    vek_addr_copy(&ri->ipv6_addr, &ipv6);
    ri->ipv6_orport = routerconf_find_or_port(options, AF_INET6);
    check_address_consistency(options, &ipv6, CONN_TYPE_OR_LISTENER);
    check_address_consistency(options, &ipv6, CONN_TYPE_DIR_LISTENER);
  }
  ri->supports_tunnelled_dir_requests =
      directory_permits_begindir_requests(options);
  // build_extrainfo copies this time, so both documents carry the same one.
  ri->cache_info.published_on = now;

  // The parameter defaults to 1 and ranges from 0 to 1. When the consensus sets 0, the record goes
  // without a TAP key.
  if (networkstatus_get_param(nullptr, "publish-dummy-tap-key", 1, 0, 1))
    router_set_rsa_onion_pkey(get_onion_key(), &ri->onion_pkey,
                              &ri->onion_pkey_len);
  // Only the public half goes in, and as a copy, so the record stays valid when the onion keys
  // rotate.
  ri->onion_curve25519_pkey = static_cast<curve25519_public_key_t *>(
      vek_memdup(&get_current_curve25519_keypair()->pubkey,
                 sizeof(curve25519_public_key_t)));

  // The record gets a key of its own, which routerinfo_free can release while the module keeps the
  // identity key.
  ri->identity_pkey = crypto_pk_dup_key(get_server_identity_key());
  if (BUG(crypto_pk_get_digest(ri->identity_pkey,
                               ri->cache_info.identity_digest) < 0)) {
    routerinfo_free(ri);
    *err = VEK_ROUTERINFO_ERROR_DIGEST_FAILED;
    return nullptr;
  }
  if (const vek_cert_t *cert = get_master_signing_key_cert())
    ri->cache_info.signing_key_cert = vek_cert_dup(cert);

  char platform[kPlatformLen];
  // snprintf cuts a long system name so that the string fits in 255 characters plus the NUL.
  snprintf(platform, sizeof(platform), "Vek %s on %s", get_short_version(),
           get_uname());
  ri->platform = vek_strdup(platform);
  ri->protocol_list = vek_strdup(protover_get_supported_protocols());
  // Reads the two strings set just above, so it has to come after them.
  summarize_protover_flags(&ri->pv, ri->protocol_list, ri->platform);

  ri->bandwidthrate = relay_get_effective_bwrate(options);
  ri->bandwidthburst = relay_get_effective_bwburst(options);
  ri->is_hibernating = we_are_hibernating();
  // While hibernating the capacity is given as 0, whatever was measured before; the configured
  // rate and burst are still filled in.
  ri->bandwidthcapacity =
      ri->is_hibernating ? 0 : uint32_t(bwhist_bandwidth_assess());

  // The IPv6 address counts only when there is an ORPort for it; otherwise the policy is built
  // with null in its place.
  fill_exit_policy(ri, options, ri->ipv6_orport ? &ri->ipv6_addr : nullptr);
  ri->declared_family = get_my_declared_family(options);

  ri->purpose =
      options->BridgeRelay ? ROUTER_PURPOSE_BRIDGE : ROUTER_PURPOSE_GENERAL;
  // False on a bridge. build_extrainfo copies the flag, so both documents follow the same rule.
  ri->cache_info.send_unencrypted = !options->BridgeRelay;
  return ri;
}

// Stores TEXT (taken over) as the signed text of CI, with its length and
// the digest HASH gives.
void keep_text(signed_descriptor_t *ci, char *text,
               int (*hash)(const char *, size_t, char *)) {
  ci->signed_descriptor_body = text;
  // The length leaves out the NUL and must be set before the hash call, which uses it.
  ci->signed_descriptor_len = strlen(text);
  hash(text, ci->signed_descriptor_len, ci->signed_descriptor_digest);
}

// The extra-info record matching RI, signed; null (logged) on failure.
extrainfo_t *build_extrainfo(const routerinfo_t *ri) {
  auto *ei = static_cast<extrainfo_t *>(vek_malloc_zero(sizeof(extrainfo_t)));
  ei->cache_info.is_extrainfo = 1;
  // Nickname, time, identity and certificate are taken from RI, so that the two documents agree
  // when router_build_fresh_descriptor checks them against each other.
  snprintf(ei->nickname, sizeof(ei->nickname), "%s", ri->nickname);
  ei->cache_info.published_on = ri->cache_info.published_on;
  if (ri->cache_info.signing_key_cert)
    ei->cache_info.signing_key_cert =
        vek_cert_dup(ri->cache_info.signing_key_cert);
  memcpy(ei->cache_info.identity_digest, ri->cache_info.identity_digest,
         DIGEST_LEN);
  ei->cache_info.send_unencrypted = ri->cache_info.send_unencrypted;
  char *text = nullptr;
  if (extrainfo_dump_to_string(&text, ei, get_server_identity_key(),
                               get_master_signing_keypair()) < 0) {
    log_warn(LD_BUG, "Couldn't generate extra-info descriptor.");
    extrainfo_free(ei);
    return nullptr;
  }
  keep_text(&ei->cache_info, text, router_get_extrainfo_hash);
  // This second digest covers the whole text, signatures included. The caller copies it into the
  // router record beside the one from keep_text.
  crypto_digest256(reinterpret_cast<char *>(ei->digest256), text,
                   ei->cache_info.signed_descriptor_len, DIGEST_SHA256);
  return ei;
}

}  // namespace

int router_build_fresh_descriptor(routerinfo_t **r, extrainfo_t **e) {
  *r = nullptr;
  *e = nullptr;
  const or_options_t *options = get_options();
  int err = 0;
  routerinfo_t *ri = build_record(options, time(nullptr), &err);
  if (!ri)
    return err;
  extrainfo_t *ei = build_extrainfo(ri);
  // The extra-info is optional: without it both digests stay zero and the router descriptor is
  // still built.
  if (ei) {
    memcpy(ri->cache_info.extra_info_digest,
           ei->cache_info.signed_descriptor_digest, DIGEST_LEN);
    memcpy(ri->cache_info.extra_info_digest256, ei->digest256,
           DIGEST256_LEN);
  }
  // get_onion_key is fatal when no key is set, so the onion keys must be loaded before a build,
  // even when the record leaves its TAP key out.
  crypto_pk_t *tap = get_onion_key();
  vek_assert(tap);
  char *text = router_dump_router_to_string(
      ri, get_server_identity_key(), tap, get_current_curve25519_keypair(),
      get_master_signing_keypair());
  if (!text) {
    log_warn(LD_BUG, "Couldn't generate router descriptor.");
    // Neither record has reached the outputs yet, so both are freed here and *R and *E stay null.
    // ei may be null at this point.
    routerinfo_free(ri);
    extrainfo_free(ei);
    return VEK_ROUTERINFO_ERROR_CANNOT_GENERATE;
  }
  // RI owns the text from here on, so the failure path below must not free it separately.
  keep_text(&ri->cache_info, text, router_get_router_hash);
  // A last check that the two documents belong together, made once both texts and digests are in
  // place. It is skipped when there is no extra-info.
  if (ei && BUG(routerinfo_incompatible_with_extrainfo(
                    ri->identity_pkey, ei, &ri->cache_info, nullptr))) {
    routerinfo_free(ri);
    extrainfo_free(ei);
    return VEK_ROUTERINFO_ERROR_BUG;
  }
  *r = ri;
  *e = ei;
  return 0;
}

void router_reset_warnings(void) {
  if (family_warned_names)
    smartlist_free_all(family_warned_names);
  // warned_before takes null as the sign to start a new list.
  family_warned_names = nullptr;
}
