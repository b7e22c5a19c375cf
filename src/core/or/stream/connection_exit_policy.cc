// Closing the open exit streams that a changed exit policy no longer
// allows, when the operator asks for that (ReevaluateExitPolicy).
#include <array>
#include <cstring>
#include <string_view>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/or/policy/addr_policy_st.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/policy/exit_policy.h"
#include "core/or/policy/policies.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// Setting names whose change can alter the verdict on an open stream. ReevaluateExitPolicy is
// among them so that turning it on by itself also tests the streams already open.
constexpr std::array<std::string_view, 5> kExitPolicyOptions = {
    "ExitRelay", "ExitPolicy", "ReducedExitPolicy", "ReevaluateExitPolicy",
    "IPv6Exit"};

// One matching key is enough, and a null list gives false. The comparison is exact, so a key in
// other letter case does not match.
bool changes_exit_policy(const config_line_t *changes) {
  for (const config_line_t *line = changes; line; line = line->next) {
    for (std::string_view name : kExitPolicyOptions)
      if (name == line->key)
        return true;
  }
  return false;
}

}  // namespace

void connection_reapply_exit_policy(const config_line_t *changes) {
  const or_options_t *options = get_options();
  if (!options->ReevaluateExitPolicy || !changes_exit_policy(changes))
    return;
  smartlist_t *policy = nullptr;
  // Without a policy to test against nothing is closed, so a failed parse leaves every stream as
  // it was.
  if (BUG(policies_parse_exit_policy_from_options(options, nullptr, nullptr,
                                                  &policy) < 0)) {
    addr_policy_list_free(policy);
    return;
  }
  int marked = 0;
  smartlist_t *conns = get_connection_array();
  for (int i = 0; i < smartlist_len(conns); ++i) {
    auto *conn = static_cast<connection_t *>(smartlist_get(conns, i));
    // Resolve streams are passed over because only CONNECT streams are held to the policy here.
    // Skipping marked ones avoids a second END and a second mark.
    if (conn->type != CONN_TYPE_EXIT || conn->marked_for_close ||
        conn->purpose != EXIT_PURPOSE_CONNECT)
      continue;
    // Only a definite acceptance keeps the stream; every other verdict closes it.
    if (compare_vek_addr_to_addr_policy(&conn->addr, conn->port, policy) ==
        POLICY_ACCEPTED)
      continue;
    // The END goes out before the mark, while the stream is still live, so that the far end learns
    // the reason.
    connection_edge_end(TO_EDGE_CONN(conn), END_STREAM_REASON_EXITPOLICY);
    connection_mark_for_close(conn);
    ++marked;
  }
  addr_policy_list_free(policy);
  log_info(LD_GENERAL,
           "Marked %d connections to be closed as no longer allowed per "
           "ExitPolicy",
           marked);
}
