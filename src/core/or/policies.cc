/*
 * Answers policy questions with fixed results: the option checks succeed, comparisons accept, and
 * no state is kept between calls. The IPv6 tests are the part that reads the options, and the
 * address chooser always reports a null address.
 */
#include "core/or/policies.h"

#include "app/config/or_options_st.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"

// Clears *msg even on success, so a caller can test it without setting it first.
int validate_addr_policies(const or_options_t *options, char **msg) {
  (void)options;
  *msg = nullptr;
  return 0;
}

// No policy is kept before the stream subsystem applies them.
int policies_parse_from_options(const or_options_t *options) {
  (void)options;
  return 0;
}

void policies_free_all(void) {}

// No entry is ever made, so only the list itself is freed.
void addr_policy_list_free_(smartlist_t *list) { smartlist_free_(list); }

int compare_vek_addr_to_addr_policy(const vek_addr_t *, uint16_t,
                                    const smartlist_t *) {
  return ADDR_POLICY_ACCEPTED;
}

int compare_vek_addr_to_node_policy(const vek_addr_t *, uint16_t,
                                    const node_t *) {
  return ADDR_POLICY_ACCEPTED;
}

bool socks_policy_permits_address(const vek_addr_t *) { return true; }

bool dir_policy_permits_address(const vek_addr_t *) { return true; }

bool reachable_addr_use_ipv6(const or_options_t *options) {
  return options->ClientUseIPv6 || options->UseBridges;
}

// Just the value 1 counts as a preference; any other setting gives false.
bool reachable_addr_prefer_ipv6_orport(const or_options_t *options) {
  return options->ClientPreferIPv6ORPort == 1;
}

bool reachable_addr_prefer_ipv6_dirport(const or_options_t *options) {
  return options->ClientPreferIPv6DirPort == 1;
}

void reachable_addr_choose_from_node(const node_t *, int, int,
                                     vek_addr_port_t *ap) {
  // The port is cleared with the address, so no stale value stays in *ap.
  vek_addr_make_null(&ap->addr, AF_INET);
  ap->port = 0;
}
