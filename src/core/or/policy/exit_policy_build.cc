// Building the relay's own exit policy from its options.
#include "core/or/policy/exit_policy.h"

#include "app/config/config.h"
#include "app/config/ports.h"
#include "core/or/policy/policies.h"
#include "core/or/policy/port_cfg_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/netif.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

// The closing "reject *:*" makes the list decide every port: 80 matches 79-81, while 25 matches no
// accept and falls through to the end. Each piece but the last ends in a comma, because the
// literals join into one string.
const char REDUCED_EXIT_POLICY[] =
    "accept *:20-23,accept *:43,accept *:53,accept *:79-81,accept *:88,"
    "accept *:110,accept *:143,accept *:194,accept *:220,accept *:389,"
    "accept *:443,accept *:464,accept *:465,accept *:531,"
    "accept *:543-544,accept *:554,accept *:563,accept *:587,"
    "accept *:636,accept *:706,accept *:749,accept *:873,"
    "accept *:902-904,accept *:981,accept *:989-995,accept *:1194,"
    "accept *:1220,accept *:1293,accept *:1500,accept *:1533,"
    "accept *:1677,accept *:1723,accept *:1755,accept *:1863,"
    "accept *:2082-2083,accept *:2086-2087,accept *:2095-2096,"
    "accept *:2102-2104,accept *:3128,accept *:3389,accept *:3690,"
    "accept *:4321,accept *:4643,accept *:5050,accept *:5190,"
    "accept *:5222-5223,accept *:5228,accept *:5900,accept *:6660-6669,"
    "accept *:6679,accept *:6697,accept *:8000,accept *:8008,"
    "accept *:8074,accept *:8080,accept *:8082,accept *:8087-8088,"
    "accept *:8232-8233,accept *:8332-8333,accept *:8443,accept *:8888,"
    "accept *:9418,accept *:9999,accept *:10000,accept *:11371,"
    "accept *:18080-18081,accept *:18089,accept *:19294,accept *:19638,"
    "accept *:50002,accept *:64738,reject *:*";

namespace {

// Appends a reject for ADDR unless it is null, internal or multicast, or
// of a family whose rejects are off. Internal addresses need none: the
// private rejects cover them.
void append_reject_addr_filter(smartlist_t **dest, const vek_addr_t *addr,
                               bool ipv4_rejects, bool ipv6_rejects) {
  if (vek_addr_is_null(addr) || vek_addr_is_internal(addr, 0) ||
      vek_addr_is_multicast(addr))
    return;
  const sa_family_t family = vek_addr_family(addr);
  if ((family == AF_INET && ipv4_rejects) ||
      (family == AF_INET6 && ipv6_rejects))
    addr_policy_append_reject_addr(dest, addr);
}

// Switches on the rejects of the requested family alone, so an address of another family in the
// list would be skipped by the filter.
void reject_interfaces_of_family(smartlist_t **dest, sa_family_t family) {
  smartlist_t *addrs = get_interface_address6_list(LOG_INFO, family, 0);
  for (auto *a : smartlist_items<vek_addr_t>(addrs))
    append_reject_addr_filter(dest, a, family == AF_INET, family == AF_INET6);
  // Each reject entry holds its own copy of the address, so the interface list can go now.
  interface_address6_list_free(addrs);
}

// LIST owns the copies, which lets the caller free them all together without touching the options
// or the addresses passed in. A missing or null address adds nothing.
void add_addr_copy(smartlist_t *list, const vek_addr_t *addr) {
  if (!addr || vek_addr_is_null(addr))
    return;
  auto *copy = static_cast<vek_addr_t *>(vek_malloc(sizeof(vek_addr_t)));
  vek_addr_copy(copy, addr);
  smartlist_add(list, copy);
}

}  // namespace

// Setting any one of these options makes this false, and policies_parse_exit_policy_from_options
// then goes past its plain reject-all answer unless ExitRelay is 0.
bool policy_using_default_exit_options(const or_options_t *options) {
  return !options->ExitPolicy && options->ExitRelay == -1 &&
         !options->ReducedExitPolicy && !options->IPv6Exit;
}

void addr_policy_append_reject_addr(smartlist_t **dest,
                                    const vek_addr_t *addr) {
  vek_assert(dest);
  vek_assert(addr);
  // A template on the stack; the list receives the interned entry that matches it, never a pointer
  // to this local.
  addr_policy_t entry{};
  entry.policy_type = POLICY_TYPE_REJECT;
  vek_addr_copy(&entry.addr, addr);
  // The full prefix length of the family, so the entry matches this single address.
  entry.maskbits = vek_addr_family(addr) == AF_INET6 ? 128 : 32;
  entry.prt_min = 1;
  entry.prt_max = 65535;
  // The list is made on first use, so *dest may start out null.
  if (!*dest)
    *dest = smartlist_new();
  smartlist_add(*dest, addr_policy_get_canonical_entry(&entry));
  log_debug(LD_CONFIG, "Adding a reject ExitPolicy 'reject %s:*'",
            fmt_and_decorate_addr(addr));
}

// Two entries, one per family, because pruning tracks IPv4 and IPv6 separately and treats an entry
// as covering its own family only.
void policies_exit_policy_append_reject_star(smartlist_t **dest) {
  append_exit_policy_string(dest, "reject *4:*");
  append_exit_policy_string(dest, "reject *6:*");
}

// IPv4 rejects are always on, while IPv6 ones depend on ipv6_exit; with IPv6 exits off,
// policies_parse_exit_policy has already put "reject *6:*" in front.
void policies_parse_exit_policy_reject_private(
    smartlist_t **dest, int ipv6_exit, const smartlist_t *configured_addresses,
    int reject_interface_addresses, int reject_configured_port_addresses) {
  vek_assert(dest);
  if (configured_addresses) {
    for (auto *a : smartlist_items<const vek_addr_t>(configured_addresses))
      append_reject_addr_filter(dest, a, true, ipv6_exit);
  }
  if (reject_configured_port_addresses) {
    // A Unix socket listener has no network address to reject.
    for (auto *port : smartlist_items<const port_cfg_t>(get_configured_ports()))
      if (!port->is_unix_socket)
        append_reject_addr_filter(dest, &port->addr, true, ipv6_exit);
  }
  if (reject_interface_addresses) {
    reject_interfaces_of_family(dest, AF_INET);
    if (ipv6_exit)
      reject_interfaces_of_family(dest, AF_INET6);
  }
  // *dest is still null if it came in null and no address passed the filter. Pruning also drops
  // repeats, such as an interface address that was configured as well.
  if (*dest)
    exit_policy_remove_redundancies(*dest);
}

// The first matching entry decides, so the order of the steps is the policy: the family, private
// and own-address rejects come before the configured lines, and an "accept *:*" in CFG can't
// override them. The built-in tail comes last and decides what CFG left open.
int policies_parse_exit_policy(const config_line_t *cfg, smartlist_t **dest,
                               int flags,
                               const smartlist_t *configured_addresses) {
  const bool ipv6 = flags & EXITCFG_IPV6_ENABLED;
  if (!ipv6)
    append_exit_policy_string(dest, "reject *6:*");
  if (flags & EXITCFG_REJECT_PRIVATE)
    append_exit_policy_string(dest, "reject private:*");
  const bool interfaces = flags & EXITCFG_REJECT_INTERFACES;
  // One flag drives both the interface rejects and the configured port rejects.
  policies_parse_exit_policy_reject_private(dest, ipv6, configured_addresses,
                                            interfaces, interfaces);
  // On failure *dest keeps the entries appended so far, and they remain the caller's to free.
  if (parse_addr_policy(cfg, dest, ASSUME_NONE) < 0)
    return -1;
  // The reduced list wins if both flags are set. With neither, the policy ends by rejecting
  // everything that CFG did not accept.
  if (flags & EXITCFG_ADD_REDUCED)
    append_exit_policy_string(dest, REDUCED_EXIT_POLICY);
  else if (flags & EXITCFG_ADD_DEFAULT)
    append_exit_policy_string(dest, DEFAULT_EXIT_POLICY);
  else
    policies_exit_policy_append_reject_star(dest);
  exit_policy_remove_redundancies(*dest);
  return 0;
}

int policies_parse_exit_policy_from_options(const or_options_t *options,
                                            const vek_addr_t *ipv4_local,
                                            const vek_addr_t *ipv6_local,
                                            smartlist_t **result) {
  // ExitRelay 0 overrides any configured ExitPolicy: the result is reject-all and the lines are
  // not even parsed.
  if (options->ExitRelay == 0 || policy_using_default_exit_options(options)) {
    policies_exit_policy_append_reject_star(result);
    return 0;
  }
  int flags = 0;
  if (options->IPv6Exit)
    flags |= EXITCFG_IPV6_ENABLED;
  if (options->ExitPolicyRejectPrivate)
    flags |= EXITCFG_REJECT_PRIVATE;
  // A bridge gets neither built-in list, so the builder closes its policy with reject-all after
  // any ExitPolicy lines.
  if (!options->BridgeRelay)
    flags |= options->ReducedExitPolicy ? EXITCFG_ADD_REDUCED
                                        : EXITCFG_ADD_DEFAULT;
  if (options->ExitPolicyRejectLocalInterfaces)
    flags |= EXITCFG_REJECT_INTERFACES;

  // Gathers the addresses to reject from two independent options; with both off the list stays
  // empty and adds no entry.
  smartlist_t *configured = smartlist_new();
  if (options->ExitPolicyRejectPrivate) {
    add_addr_copy(configured, ipv4_local);
    add_addr_copy(configured, ipv6_local);
  }
  if (options->ExitPolicyRejectLocalInterfaces) {
    // Unset bind addresses are null, and add_addr_copy skips them.
    for (const auto &kind : options->OutboundBindAddress_)
      for (const vek_addr_t &a : kind)
        add_addr_copy(configured, &a);
  }
  const int r =
      policies_parse_exit_policy(options->ExitPolicy, result, flags, configured);
  // Freed whether or not parsing succeeded, since the entries carry their own copies of the
  // addresses.
  smartlist_free_all(configured);
  return r;
}
