#include "feature/nodelist/nodelist.h"

#include <sys/socket.h>

#include "lib/err/util_bug.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"

void nodelist_free_all(void) {}

bool router_have_minimum_dir_info(void) { return false; }

const node_t *node_get_by_id(const char *) { return nullptr; }

const node_t *node_get_by_nickname(const char *, unsigned) { return nullptr; }

const smartlist_t *nodelist_get_list(void) {
  static smartlist_t *const empty = smartlist_new();
  return empty;
}

void nodelist_add_node_and_family(smartlist_t *, const node_t *node) {
  vek_assert_nonfatal(!node);
}

bool nodelist_probably_contains_address(const vek_addr_t *addr) {
  if (BUG(!addr))
    return false;
  return false;
}

// No node exists: only null reaches these.
const char *node_describe(const node_t *node) {
  vek_assert_nonfatal(!node);
  return "<null>";
}

const char *node_get_nickname(const node_t *node) {
  vek_assert_nonfatal(!node);
  return nullptr;
}

void node_get_verbose_nickname(const node_t *node, char *buf) {
  vek_assert_nonfatal(!node);
  buf[0] = '\0';
}

const char *node_get_platform(const node_t *) { return nullptr; }

const ed25519_public_key_t *node_get_ed25519_id(const node_t *) {
  return nullptr;
}

bool node_ed25519_id_matches(const node_t *, const ed25519_public_key_t *) {
  return false;
}

bool node_supports_ed25519_link_authentication(const node_t *, bool) {
  return false;
}

bool node_has_curve25519_onion_key(const node_t *) { return false; }

const curve25519_public_key_t *node_get_curve25519_onion_key(const node_t *) {
  return nullptr;
}

bool node_has_preferred_descriptor(const node_t *, bool) { return false; }

bool node_exit_policy_rejects_all(const node_t *) { return true; }

void node_get_prim_orport(const node_t *, vek_addr_port_t *ap_out) {
  vek_addr_make_null(&ap_out->addr, AF_INET);
  ap_out->port = 0;
}

void node_get_pref_ipv6_orport(const node_t *, vek_addr_port_t *ap_out) {
  vek_addr_make_null(&ap_out->addr, AF_INET6);
  ap_out->port = 0;
}

bool nodes_in_same_family(const node_t *, const node_t *) { return false; }

consensus_path_type_t router_have_consensus_path(void) {
  return CONSENSUS_PATH_UNKNOWN;
}

const char *get_dir_info_status_string(void) {
  return "We have no usable consensus.";
}

void nodelist_set_consensus(const networkstatus_t *) {}
