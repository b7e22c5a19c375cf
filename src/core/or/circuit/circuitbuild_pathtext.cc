// Texts of an origin circuit's path, for logs and controllers.
#include <string>

#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/nodelist/nickname.h"
#include "feature/nodelist/nodelist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

const char *hop_state_text(uint8_t state) {
  static const char *const texts[] = {"closed", "waiting for keys", "open"};
  // The state indexes the three texts directly, so a new hop state needs a text here and a higher
  // bound.
  vek_assert(state <= 2);
  return texts[state];
}

// The name of the hop EI: "$" and its identity in hex, with
// VERBOSE_NAMES the node's verbose nickname or "~" and EI's nickname.
std::string hop_name(const extend_info_t *ei, bool verbose_names) {
  // An identity that the node list does not know falls through to the hex form below, so a name is
  // produced either way.
  if (verbose_names) {
    if (const node_t *node = node_get_by_id(ei->identity_digest)) {
      char buf[MAX_VERBOSE_NICKNAME_LEN + 1];
      node_get_verbose_nickname(node, buf);
      return buf;
    }
  }
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), ei->identity_digest, DIGEST_LEN);
  std::string name = std::string("$") + hex;
  // A nickname that fails the check is left out, and the hop is then shown as "$" and hex alone.
  if (verbose_names && is_legal_nickname(ei->nickname))
    name += std::string("~") + ei->nickname;
  return name;
}

char *circuit_list_path_impl(const origin_circuit_t *circ, bool verbose,
                             bool verbose_names) {
  smartlist_t *items = smartlist_new();
  const cpath_build_state_t *plan = circ->build_state;
  // The heading describes the plan, not the hops built so far. An unopened three-hop exit circuit
  // to "bob" gives "exit circ (length 3, last hop bob):", and once open just "exit circ (length
  // 3):".
  if (verbose && plan) {
    const bool open = circ->base_.state == CIRCUIT_STATE_OPEN;
    const char *exit_name =
        plan->chosen_exit && plan->chosen_exit->nickname[0]
            ? plan->chosen_exit->nickname
            : "*unnamed*";
    smartlist_add_asprintf(items, "%s%s circ (length %d%s%s):",
                           plan->is_internal ? "internal" : "exit",
                           plan->need_uptime ? " (high-uptime)" : "",
                           plan->desired_path_len, open ? "" : ", last hop ",
                           open ? "" : exit_name);
  }
  const crypt_path_t *hop = circ->cpath;
  if (hop) {
    // The hops form a ring, so the walk ends on returning to the first one. The test sits at the
    // bottom because at the top it would stop before any hop was visited.
    do {
      if (!hop->extend_info)
        break;
      // The short form lists only the leading open hops: with hop 1 open and hop 2 waiting for
      // keys, only hop 1 appears. The verbose form goes on and shows each state.
      if (!verbose && hop->state != CPATH_STATE_OPEN)
        break;
      const std::string name = hop_name(hop->extend_info, verbose_names);
      if (verbose)
        smartlist_add_asprintf(items, "%s(%s)", name.c_str(),
                               hop_state_text(hop->state));
      else
        smartlist_add(items, vek_strdup(name.c_str()));
      hop = hop->next;
    } while (hop != circ->cpath);
  }
  // The joined text is a separate allocation, so the pieces can be freed here. The text passes to
  // the caller, who must free it as circuit_log_path does.
  char *text = smartlist_join_strings(items, verbose ? " " : ",", 0, nullptr);
  smartlist_free_all(items);
  return text;
}

}  // namespace

char *circuit_list_path(const origin_circuit_t *circ, bool verbose) {
  return circuit_list_path_impl(circ, verbose, false);
}

char *circuit_list_path_for_controller(const origin_circuit_t *circ) {
  return circuit_list_path_impl(circ, false, true);
}

void circuit_log_path(int severity, uint64_t domain,
                      const origin_circuit_t *circ) {
  char *text = circuit_list_path_impl(circ, true, true);
  log_fn(severity, domain, "%s", text);
  vek_free_(text);
}
