// Whether an exit node can serve a client stream: the exit it asked for,
// the node's exit policy for its destination and the excluded nodes.
#include <sys/socket.h>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/policy/addr_policy_st.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/policy/exit_policy.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/net/address.h"

namespace {

// The address a CONNECT is compared with the exit policy at: its literal,
// else the null address of the only family its listener allows, else
// none (null).
const vek_addr_t *policy_address(const entry_connection_t *conn,
                                 vek_addr_t *buf) {
  if (vek_addr_parse(buf, conn->socks_request->address) >= 0)
    return buf;
  const entry_port_cfg_t &cfg = conn->entry_cfg;
  if (cfg.ipv6_traffic && !cfg.ipv4_traffic) {
    vek_addr_make_null(buf, AF_INET6);
    return buf;
  }
  if (cfg.ipv4_traffic && !cfg.ipv6_traffic) {
    vek_addr_make_null(buf, AF_INET);
    return buf;
  }
  return nullptr;
}

}  // namespace

bool connection_ap_can_use_exit(const entry_connection_t *conn,
                                const node_t *exit_node) {
  vek_assert(conn);
  vek_assert(conn->socks_request);
  vek_assert(exit_node);
  const socks_request_t *req = conn->socks_request;
  const bool chosen = conn->chosen_exit_name != nullptr;
  if (chosen) {
    const node_t *named =
        node_get_by_nickname(conn->chosen_exit_name, NNF_NO_WARN_UNNAMED);
    if (!named || !vek_memeq(named->identity, exit_node->identity, DIGEST_LEN))
      return false;
  }
  if (conn->use_begindir)
    return true;
  if (req->command == SOCKS_COMMAND_RESOLVE ||
      req->command == SOCKS_COMMAND_RESOLVE_PTR) {
    if (!chosen && node_exit_policy_rejects_all(exit_node))
      return false;
  } else if (req->command == SOCKS_COMMAND_CONNECT) {
    vek_addr_t buf;
    const addr_policy_result_t r = compare_vek_addr_to_node_policy(
        policy_address(conn, &buf), req->port, exit_node);
    if (r == POLICY_REJECTED || (r == POLICY_PROBABLY_REJECTED && !chosen))
      return false;
  }
  const routerset_t *excluded = get_options()->ExcludeExitNodes_;
  return !excluded || !routerset_contains_node(excluded, exit_node);
}
