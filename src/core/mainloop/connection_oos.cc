// The out-of-sockets handler. Only relay links are ever closed: they are
// the connections a relay holds in numbers and can afford to lose, and the
// ones with the most circuits free the most at once.
#include "core/mainloop/connection_oos.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <vector>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/conn_type.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// How many sockets to get down to, or 0 when nothing is to be done.
int oos_target(const or_options_t *options, int n_socks, int failed) {
  const int high = options->ConnLimit_high_thresh;
  // Both settings must be non-zero for the limit to count, and reaching the threshold exactly is
  // enough. This test comes first, so a configured limit decides the target even when FAILED is
  // set too.
  if (n_socks >= high && high != 0 && options->ConnLimit_ != 0) {
    const int target = options->ConnLimit_low_thresh;
    log_notice(LD_NET,
               "Current number of sockets %d is greater than configured "
               "limit %d; OOS handler trying to get down to %d",
               n_socks, high, target);
    return target;
  }
  if (failed) {
    // Aims to shed about a tenth, rounded down by integer division: 1005 open sockets give 904. A
    // single open socket gives 0, which the caller takes as nothing to do.
    const int target = n_socks * 9 / 10;
    log_notice(LD_NET,
               "We saw socket exhaustion at %d open sockets; OOS handler "
               "trying to get down to %d",
               n_socks, target);
    return target;
  }
  return 0;
}

// A candidate must hold a real socket, or closing it would gain nothing. Connections already
// marked are left out because they are on their way to being closed anyway.
bool is_oos_candidate(const connection_t *conn) {
  return conn->s >= 0 && conn->conn_array_index >= 0 &&
         conn->type == CONN_TYPE_OR && !conn->marked_for_close;
}

// Counts per connection type, with room for the one past the last type
// that range checks still admit.
using conn_type_counts_t = std::array<int, CONN_TYPE_MAX_ + 2>;

void log_conn_type_counts(const conn_type_counts_t &counts) {
  log_info(LD_NET, "Some stats on conn types seen during OOS follow");
  for (int type = 3; type <= CONN_TYPE_MAX_ + 1; ++type) {
    if (counts[size_t(type)])
      log_info(LD_NET, "%s: %d conns", conn_type_to_string(type),
               counts[size_t(type)]);
  }
  log_info(LD_NET, "Done with OOS conn type stats");
}

}  // namespace

// Sorts relay links ahead of everything else, then by circuit count, highest first: a link with 7
// circuits against one with 2 returns -1. Two connections that are not relay links compare equal.
int oos_victim_comparator(const connection_t *a, const connection_t *b) {
  const bool a_is_or = a->type == CONN_TYPE_OR;
  const bool b_is_or = b->type == CONN_TYPE_OR;
  if (a_is_or != b_is_or)
    return a_is_or ? -1 : 1;
  if (!a_is_or)
    return 0;
  const int a_circs = connection_or_get_num_circuits(CONST_TO_OR_CONN(a));
  const int b_circs = connection_or_get_num_circuits(CONST_TO_OR_CONN(b));
  return a_circs > b_circs ? -1 : a_circs < b_circs ? 1 : 0;
}

// Returns a new list that the caller frees; the connections in it are only borrowed from the
// connection array. It may hold fewer than N_WANTED entries, since only candidates qualify.
smartlist_t *pick_oos_victims(int n_wanted) {
  conn_type_counts_t counts{};
  std::vector<connection_t *> candidates;
  const smartlist_t *array = get_connection_array();
  for (auto *conn : smartlist_items<connection_t>(array)) {
    // Guards the index below: the last slot of the counts is CONN_TYPE_MAX_ + 1.
    vek_assert(conn->type <= CONN_TYPE_MAX_ + 1);
    ++counts[conn->type];
    if (is_oos_candidate(conn))
      candidates.push_back(conn);
  }
  if (smartlist_len(array) > 0)
    log_conn_type_counts(counts);
  // A negative N_WANTED is clamped to 0 before the cast, which would otherwise turn it into a huge
  // size. When there are no more candidates than wanted, all are taken and sorting is skipped.
  if (candidates.size() > size_t(std::max(n_wanted, 0))) {
    // Stable, so links with equal counts keep their array order. With circuit counts 3, 9, 3 and
    // two wanted, the 9 and the first 3 remain after the resize.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const connection_t *a, const connection_t *b) {
                       return oos_victim_comparator(a, b) < 0;
                     });
    candidates.resize(size_t(std::max(n_wanted, 0)));
  }
  smartlist_t *victims = smartlist_new();
  for (connection_t *conn : candidates)
    smartlist_add(victims, conn);
  return victims;
}

void kill_conn_list_for_oos(const smartlist_t *conns) {
  for (auto *conn : smartlist_items<connection_t>(conns)) {
    assert_connection_ok(conn, time(nullptr));
    // The channel, if there is one, is notified before the link is closed.
    if (conn->type == CONN_TYPE_OR) {
      or_connection_t *or_conn = TO_OR_CONN(conn);
      if (or_conn->chan)
        channel_note_establishment_cancelled(
            channel_tls_to_base(or_conn->chan));
      connection_or_close_for_error(or_conn, 1);
    } else {
      // Not reached for lists from pick_oos_victims, which hold relay links only.
      connection_mark_for_close(conn);
    }
  }
  log_notice(LD_NET, "OOS handler marked %d connections",
             smartlist_len(conns));
  log_notice(LD_NET, "OOS handler killed %d conns", smartlist_len(conns));
}

void connection_check_oos(int n_socks, int failed) {
  vek_assert(n_socks >= 0);
  const or_options_t *options = get_options();
  if (options->DisableOOSCheck)
    return;
  log_debug(LD_NET, "Running the OOS handler (%d open sockets, %s)", n_socks,
            failed ? "exhaustion seen" : "no exhaustion");
  const int target = oos_target(options, n_socks, failed);
  // Zero means neither the limit nor a failure calls for action.
  if (target <= 0)
    return;
  const int moribund = connection_count_moribund();
  // Sockets already waiting to close count towards the goal. With 1000 open, a target of 900 and
  // 30 moribund, 70 victims are sought; with 100 moribund, none.
  if (moribund >= n_socks - target) {
    log_notice(LD_NET,
               "Not killing any sockets for OOS because there are %d "
               "already moribund, and we only want to eliminate %d",
               moribund, n_socks - target);
    return;
  }
  smartlist_t *victims = pick_oos_victims(n_socks - target - moribund);
  kill_conn_list_for_oos(victims);
  // Frees just the list made by pick_oos_victims, not the connections it pointed to.
  smartlist_free(victims);
}
