// The control port's exit-policy questions.
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/resolve_addr.h"
#include "core/or/policy/exit_policy.h"
#include "core/or/policy/policies.h"
#include "feature/relay/router.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Answers control-port questions about the exit policy with text. The two default answers come
// from constants, while the others depend on the current options and, in most cases, on this
// relay's router info, whose absence is reported as an error. The private-reject answer for this
// relay builds a temporary policy from its own addresses, prints it and frees it. An unrecognised
// question returns 0 with the answer untouched.
char *reject_private_default(void) {
  std::string out;
  for (const char *net : private_nets) {
    if (!out.empty())
      out += ",";
    out += std::string("reject ") + net + ":*";
  }
  return vek_strdup(out.c_str());
}

// The list stores the pointer itself, so ADDR must outlive the list.
void add_if_set(smartlist_t *list, vek_addr_t *addr) {
  if (!vek_addr_is_null(addr))
    smartlist_add(list, addr);
}

// The rejects ExitPolicyRejectPrivate and ExitPolicyRejectLocalInterfaces
// add for this relay's own addresses.
char *reject_private_relay(const or_options_t *options) {
  // The relay's own two addresses, then the eight outbound bind addresses.
  vek_addr_t addrs[2 + 8];
  // Its elements point into addrs on this stack frame, so only the container is freed at the end.
  smartlist_t *configured = smartlist_new();
  if (options->ExitPolicyRejectPrivate) {
    resolved_addr_get_last(AF_INET, &addrs[0]);
    resolved_addr_get_last(AF_INET6, &addrs[1]);
    add_if_set(configured, &addrs[0]);
    add_if_set(configured, &addrs[1]);
  }
  if (options->ExitPolicyRejectLocalInterfaces) {
    vek_addr_t *next = &addrs[2];
    for (const auto &kind : options->OutboundBindAddress_) {
      for (const vek_addr_t &a : kind) {
        vek_addr_copy(next, &a);
        // The slot pointer advances even for a null address, which leaves a gap in addrs but adds
        // nothing to the list.
        add_if_set(configured, next++);
      }
    }
  }
  smartlist_t *rejects = nullptr;
  policies_parse_exit_policy_reject_private(
      &rejects, options->IPv6Exit, configured,
      options->ExitPolicyRejectLocalInterfaces,
      options->ExitPolicyRejectLocalInterfaces);
  // The text does not depend on the policy once written, so the policy can be released right
  // after.
  char *answer = policy_dump_to_string(rejects, 1, 1);
  addr_policy_list_free(rejects);
  smartlist_free(configured);
  return answer;
}

}  // namespace

int getinfo_helper_policies(control_connection_t *conn, const char *question,
                            char **answer, const char **errmsg) {
  (void)conn;
  if (!strcmp(question, "exit-policy/default")) {
    *answer = vek_strdup(DEFAULT_EXIT_POLICY);
    return 0;
  }
  if (!strcmp(question, "exit-policy/reject-private/default")) {
    *answer = reject_private_default();
    return 0;
  }
  const bool relay_private = !strcmp(question, "exit-policy/reject-private/relay");
  const bool ipv4 = !strcmp(question, "exit-policy/ipv4");
  const bool ipv6 = !strcmp(question, "exit-policy/ipv6");
  const bool full = !strcmp(question, "exit-policy/full");
  if (!relay_private && !ipv4 && !ipv6 && !full)
    return 0;
  const or_options_t *options = get_options();
  // Checked ahead of the router info lookup, so with both options off the answer is empty text and
  // success even when there is no router info.
  if (relay_private && !options->ExitPolicyRejectPrivate &&
      !options->ExitPolicyRejectLocalInterfaces) {
    *answer = vek_strdup("");
    return 0;
  }
  int err = 0;
  const routerinfo_t *me = router_get_my_routerinfo_with_err(&err);
  if (!me) {
    *errmsg = routerinfo_err_to_string(err);
    // A lasting error returns 0 with the message set and no answer written, so the return value
    // alone does not show success.
    return routerinfo_err_is_transient(err) ? -1 : 0;
  }
  if (relay_private)
    *answer = reject_private_relay(options);
  else
    *answer = router_dump_exit_policy_to_string(me, ipv4 || full, ipv6 || full);
  return 0;
}
