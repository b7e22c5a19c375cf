/*
 * Decides whether a client may connect to a given address and port, and picks between an IPv4 and
 * an IPv6 candidate. Two file-level policies, one for OR and one for directory connections, are
 * rebuilt by parse_reachable_addresses and hold until its next run, while the family options are
 * read live through get_options on each check. The checks funnel into reachable_addr_allows, which
 * tests the null address, the family options and then the policy. The choosers copy their
 * candidates and run them through the same check, first limited to the preferred family and then,
 * if allowed, without that limit.
 */
#include "core/or/policy/reachable_addr.h"

#include <cstring>

#include "app/config/config.h"
#include "core/or/policy/policies.h"
#include "feature/relay/routermode.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "quenlet/ed25519_cert.h"

namespace {

// Null means that no policy is set, which lets every address pass the policy step. Both lists are
// owned here and are replaced as a pair by parse_reachable_addresses.
smartlist_t *reachable_or_addr_policy = nullptr;
smartlist_t *reachable_dir_addr_policy = nullptr;

// The reachable policy of FW into *OUT; false (logged) for a bad value.
bool policy_of(firewall_connection_t fw, const smartlist_t **out) {
  // A null *OUT with a true result is normal and means unrestricted, so callers must test the
  // result and not the pointer.
  switch (fw) {
    case FIREWALL_CONN_OR:
      *out = reachable_or_addr_policy;
      return true;
    case FIREWALL_CONN_DIR:
      *out = reachable_dir_addr_policy;
      return true;
  }
  log_warn(LD_BUG, "Bad firewall_connection_t value %d.", int(fw));
  return false;
}

// One pass of choosing: the usable candidate of the preferred family wins.
bool choose_pass(const vek_addr_port_t &v4, const vek_addr_port_t &v6,
                 firewall_connection_t fw, int pref_only, int pref_ipv6,
                 vek_addr_port_t *ap) {
  // Both candidates are checked before either is picked, so the preference only settles the order.
  // With pref_ipv6 set and IPv6 refused by the policy, the IPv4 candidate is still taken if it
  // passed.
  const bool ok4 =
      reachable_addr_allows_addr(&v4.addr, v4.port, fw, pref_only, pref_ipv6);
  const bool ok6 =
      reachable_addr_allows_addr(&v6.addr, v6.port, fw, pref_only, pref_ipv6);
  const vek_addr_port_t *pick = nullptr;
  if (pref_ipv6)
    pick = ok6 ? &v6 : ok4 ? &v4 : nullptr;
  else
    pick = ok4 ? &v4 : ok6 ? &v6 : nullptr;
  // AP stays untouched when nothing fits, so the value the caller cleared beforehand is the "none"
  // answer.
  if (pick)
    vek_addr_port_copy(ap, pick);
  return pick != nullptr;
}

void clear_ap(vek_addr_port_t *ap) {
  vek_addr_make_unspec(&ap->addr);
  ap->port = 0;
}

// One blocked policy is enough: a family that only the directory policy rejects in full is
// reported too.
bool reject_star_of(sa_family_t family) {
  return policy_is_reject_star(reachable_or_addr_policy, family, 0) ||
         policy_is_reject_star(reachable_dir_addr_policy, family, 0);
}

// Relays are skipped because ClientUseIPv4 does not bind them in reachable_addr_allows. At most
// one warning is logged for each call, as the IPv6 test runs only when the IPv4 one did not fire.
void warn_unusable_families(const or_options_t *options) {
  if (server_mode(options))
    return;
  if (options->ClientUseIPv4 && reject_star_of(AF_INET)) {
    log_warn(LD_CONFIG,
             "You have set ClientUseIPv4 1, but ReachableAddresses, "
             "ReachableORAddresses, or ReachableDirAddresses reject all IPv4 "
             "addresses. Vek will not connect using IPv4.");
  } else if (reachable_addr_use_ipv6(options) && reject_star_of(AF_INET6)) {
    log_warn(LD_CONFIG,
             "You have configured vek to use or prefer IPv6 (or UseBridges "
             "1), but ReachableAddresses, ReachableORAddresses, or "
             "ReachableDirAddresses reject all IPv6 addresses. Vek will not "
             "connect using IPv6.");
  }
}

}  // namespace

// Any one setting that needs IPv6 turns it on, even with ClientUseIPv6 at 0: turning IPv4 off,
// preferring IPv6 for either port, or using bridges. The preference options are compared with
// exactly 1, so another value does not count as a wish for IPv6.
bool reachable_addr_use_ipv6(const or_options_t *options) {
  return options->ClientUseIPv6 == 1 || options->ClientUseIPv4 == 0 ||
         options->ClientPreferIPv6ORPort == 1 ||
         options->ClientPreferIPv6DirPort == 1 || options->UseBridges == 1;
}

// The order of the tests sets the precedence. A relay never prefers IPv6 here, whatever the
// options say; a client with IPv4 off always does, even when PREF_OPTION is 0; otherwise only a
// PREF_OPTION of 1 counts.
static bool prefer_ipv6(const or_options_t *options, int pref_option) {
  if (server_mode(options) || !reachable_addr_use_ipv6(options))
    return false;
  if (options->ClientUseIPv4 == 0)
    return true;
  return pref_option == 1;
}

bool reachable_addr_prefer_ipv6_orport(const or_options_t *options) {
  return prefer_ipv6(options, options->ClientPreferIPv6ORPort);
}

bool reachable_addr_prefer_ipv6_dirport(const or_options_t *options) {
  return prefer_ipv6(options, options->ClientPreferIPv6DirPort);
}

bool firewall_is_fascist_or(void) {
  return reachable_or_addr_policy || !get_options()->ClientUseIPv4;
}

bool firewall_is_fascist_dir(void) {
  return reachable_dir_addr_policy || !get_options()->ClientUseIPv4;
}

bool reachable_addr_allows(const vek_addr_t *addr, uint16_t port,
                           const smartlist_t *policy, int pref_only,
                           int pref_ipv6) {
  // A candidate without an address or port is refused before any policy is asked. Callers rely on
  // this to pass an absent family as an unset address with port 0.
  if (!addr || vek_addr_is_null(addr) || port == 0)
    return false;
  const or_options_t *options = get_options();
  const sa_family_t family = vek_addr_family(addr);
  // Relays skip this whole test, so IPv4 remains open to them even under pref_only with pref_ipv6.
  // For a client with IPv4 on, pref_only 1 and pref_ipv6 1 refuse the address, while pref_only 0
  // lets it go on to the policy.
  if (family == AF_INET && !server_mode(options) &&
      (!options->ClientUseIPv4 || (pref_only && pref_ipv6)))
    return false;
  // Unlike the IPv4 test this one has no exception for relays: they too need an option that
  // enables IPv6.
  if (family == AF_INET6 &&
      (!reachable_addr_use_ipv6(options) || (pref_only && !pref_ipv6)))
    return false;
  return addr_policy_permits_vek_addr(addr, port, policy);
}

bool reachable_addr_allows_addr(const vek_addr_t *addr, uint16_t port,
                                firewall_connection_t fw_connection,
                                int pref_only, int pref_ipv6) {
  const smartlist_t *policy = nullptr;
  // A bad connection type must stop here, since the policy pointer is still null and would
  // otherwise allow everything.
  if (!policy_of(fw_connection, &policy))
    return false;
  return reachable_addr_allows(addr, port, policy, pref_only, pref_ipv6);
}

bool reachable_addr_allows_base(const vek_addr_t *ipv4_addr,
                                uint16_t ipv4_orport, uint16_t ipv4_dirport,
                                const vek_addr_t *ipv6_addr,
                                uint16_t ipv6_orport, uint16_t ipv6_dirport,
                                firewall_connection_t fw_connection,
                                int pref_only, int pref_ipv6) {
  const bool is_or = fw_connection == FIREWALL_CONN_OR;
  if (reachable_addr_allows_addr(ipv4_addr, is_or ? ipv4_orport : ipv4_dirport,
                                 fw_connection, pref_only, pref_ipv6))
    return true;
  return reachable_addr_allows_addr(ipv6_addr,
                                    is_or ? ipv6_orport : ipv6_dirport,
                                    fw_connection, pref_only, pref_ipv6);
}

void reachable_addr_choose_base(const vek_addr_t *ipv4_addr,
                                uint16_t ipv4_orport, uint16_t ipv4_dirport,
                                const vek_addr_t *ipv6_addr,
                                uint16_t ipv6_orport, uint16_t ipv6_dirport,
                                firewall_connection_t fw_connection,
                                int pref_only, int pref_ipv6,
                                vek_addr_port_t *ap) {
  // The IPv6 address is required, though it may be an unset one, while the IPv4 address may be a
  // null pointer.
  vek_assert(ipv6_addr);
  vek_assert(ap);
  // AP is cleared before the inputs are read, so it must not overlap the addresses passed in.
  clear_ap(ap);
  const bool is_or = fw_connection == FIREWALL_CONN_OR;
  vek_addr_port_t v4{}, v6{};
  if (ipv4_addr)
    vek_addr_copy(&v4.addr, ipv4_addr);
  v4.port = is_or ? ipv4_orport : ipv4_dirport;
  vek_addr_copy(&v6.addr, ipv6_addr);
  v6.port = is_or ? ipv6_orport : ipv6_dirport;
  // The first pass always runs with pref_only 1. If it finds nothing and the caller insists on the
  // preferred family, AP stays cleared.
  if (choose_pass(v4, v6, fw_connection, 1, pref_ipv6, ap) || pref_only)
    return;
  // The preferred family fails here for the same reason as before, so this pass can only add the
  // other one. For a client with pref_ipv6 0, a refused IPv4 candidate gives way to a usable IPv6
  // one.
  choose_pass(v4, v6, fw_connection, 0, pref_ipv6, ap);
}

void reachable_addr_choose_from_ls(const smartlist_t *lspecs, int pref_only,
                                   vek_addr_port_t *ap) {
  vek_assert(ap);
  clear_ap(ap);
  if (!lspecs) {
    log_warn(LD_BUG, "Unknown or missing link specifiers");
    return;
  }
  if (smartlist_len(lspecs) == 0) {
    log_warn(LD_PROTOCOL, "Link specifiers are empty");
    return;
  }
  const link_specifier_t *ls4 = nullptr, *ls6 = nullptr;
  // The first specifier of each family wins; later ones of the same family and other types are
  // ignored.
  for (auto *ls : smartlist_items<const link_specifier_t>(lspecs)) {
    const uint8_t type = link_specifier_get_ls_type(ls);
    if (type == LS_IPV4 && !ls4)
      ls4 = ls;
    else if (type == LS_IPV6 && !ls6)
      ls6 = ls;
  }
  if (!ls4 && !ls6) {
    log_warn(LD_PROTOCOL, "None of our link specifiers have IPv4 or IPv6");
    return;
  }
  // Both addresses start unset with port 0, so a family without a specifier is turned down by
  // reachable_addr_allows and needs no case of its own.
  vek_addr_t v4, v6;
  vek_addr_make_unspec(&v4);
  vek_addr_make_unspec(&v6);
  uint16_t port4 = 0, port6 = 0;
  if (ls4) {
    vek_addr_from_ipv4h(&v4, link_specifier_get_un_ipv4_addr(ls4));
    port4 = link_specifier_get_un_ipv4_port(ls4);
  }
  if (ls6) {
    vek_addr_from_ipv6_bytes(&v6, link_specifier_getconstarray_un_ipv6_addr(ls6));
    port6 = link_specifier_get_un_ipv6_port(ls6);
  }
  // The directory ports are 0 because an OR connection reads only the OR ports.
  reachable_addr_choose_base(&v4, port4, 0, &v6, port6, 0, FIREWALL_CONN_OR,
                             pref_only,
                             reachable_addr_prefer_ipv6_orport(get_options()),
                             ap);
}

int parse_reachable_addresses(const or_options_t *options) {
  int ret = 0;
  if (options->ReachableDirAddresses && options->ReachableORAddresses &&
      options->ReachableAddresses)
    log_warn(LD_CONFIG,
             "Both ReachableDirAddresses and ReachableORAddresses are set. "
             "ReachableAddresses setting will be ignored.");
  addr_policy_list_free(reachable_or_addr_policy);
  const config_line_t *or_lines = options->ReachableORAddresses;
  // ReachableAddresses is only a fallback, decided separately for each list: with
  // ReachableORAddresses set, it can still supply the directory policy.
  if (!or_lines && options->ReachableAddresses) {
    log_info(LD_CONFIG, "Using ReachableAddresses as ReachableORAddresses.");
    or_lines = options->ReachableAddresses;
  }
  if (parse_addr_policy(or_lines, &reachable_or_addr_policy, ASSUME_ACCEPT)) {
    log_warn(LD_CONFIG, "Error parsing Reachable%sAddresses entry; ignoring.",
             options->ReachableORAddresses ? "OR" : "");
    ret = -1;
  }
  addr_policy_list_free(reachable_dir_addr_policy);
  const config_line_t *dir_lines = options->ReachableDirAddresses;
  if (!dir_lines && options->ReachableAddresses) {
    log_info(LD_CONFIG, "Using ReachableAddresses as ReachableDirAddresses");
    dir_lines = options->ReachableAddresses;
  }
  // A failure here does not undo the OR policy built above, but the caller still gets -1.
  if (parse_addr_policy(dir_lines, &reachable_dir_addr_policy,
                        ASSUME_ACCEPT)) {
    if (options->ReachableDirAddresses)
      log_warn(LD_CONFIG,
               "Error parsing ReachableDirAddresses entry; ignoring.");
    ret = -1;
  }
  // This runs before the catch-all is appended, so the warnings judge the configured entries
  // alone.
  warn_unusable_families(options);
  // The closing reject turns the lists into allow lists: what no entry accepts is refused. Both
  // policies get it even if one option is set, so with only ReachableORAddresses the directory
  // policy has no other entry. After a parse error neither gets it.
  if (ret == 0 && (options->ReachableAddresses ||
                   options->ReachableORAddresses ||
                   options->ReachableDirAddresses)) {
    append_exit_policy_string(&reachable_or_addr_policy, "reject *:*");
    append_exit_policy_string(&reachable_dir_addr_policy, "reject *:*");
  }
  return ret;
}

void reachable_addr_free_all(void) {
  addr_policy_list_free(reachable_or_addr_policy);
  addr_policy_list_free(reachable_dir_addr_policy);
}
