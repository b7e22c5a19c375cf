// Badness: which connections to a relay stay usable for new circuits.
// Old ones never do; among the rest, a canonical connection beats the
// non-canonical ones and the best connection beats its peers.
#include <ctime>

#include "core/mainloop/connection.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// A week: connections older than this take no new circuits.
constexpr time_t TIME_BEFORE_OR_CONN_IS_TOO_OLD = 7 * 24 * 60 * 60;

channel_t *chan_of(or_connection_t *conn) {
  // Needs a connection that has a channel; is_bad and mark_bad check for one before they call
  // this.
  return channel_tls_to_base(conn->chan);
}

bool is_bad(or_connection_t *conn) {
  // A connection without a channel counts as bad, since no circuit could be attached to it. This
  // also lets callers use chan_of freely once is_bad has returned false.
  return !conn->chan || channel_is_bad_for_new_circs(chan_of(conn));
}

void mark_bad(or_connection_t *conn) {
  if (conn->chan) channel_mark_bad_for_new_circs(chan_of(conn));
}

int age(time_t now, const or_connection_t *conn) {
  // Whole seconds since creation, used only in the log lines; the age limit itself is tested on
  // the time_t values.
  return int(now - conn->base_.created_at);
}

// Still a candidate in the passes over a group.
bool usable_and_open(or_connection_t *conn) {
  // Evaluated afresh in each pass, so a connection marked bad earlier in the same run drops out of
  // the later ones.
  return !conn->base_.marked_for_close && !is_bad(conn) &&
         conn->base_.state == OR_CONN_STATE_OPEN;
}

// Pass 3: the best connection makes its worse peers bad.
void mark_worse_than(smartlist_t *group, or_connection_t *best, time_t now) {
  for (auto *conn : smartlist_items<or_connection_t>(group)) {
    if (conn == best || !usable_and_open(conn)) continue;
    // Being different from the best is not enough: a peer that the comparison does not rank below
    // it stays usable.
    if (!channel_is_better(chan_of(best), chan_of(conn))) continue;
    const int fd = int(conn->base_.s);
    // A canonical best rules out its worse peers at whatever address they have.
    if (best->is_canonical) {
      log_info(LD_OR,
               "Marking %s as unsuitable for new circuits: (fd %d, %d secs "
               "old). We have a better canonical one (fd %d; %d secs old).",
               connection_describe(OR_TO_CONN(conn)), fd, age(now, conn),
               int(best->base_.s), age(now, best));
      // The address does not matter in this branch, because the canonical connection is known to
      // go where the relay advertises itself.
      mark_bad(conn);
    } else if (vek_addr_compare(&conn->base_.addr, &best->base_.addr,
                                CMP_EXACT) == 0) {
      // A best that is not canonical proves nothing about other addresses, so it displaces only
      // worse peers at its own. If the best goes to address A, a worse one at A is marked and a
      // worse one at B is kept.
      log_info(LD_OR,
               "Marking %s unsuitable for new circuits: (fd %d, %d secs "
               "old).  We have a better one with the same address (fd %d; "
               "%d secs old).",
               connection_describe(OR_TO_CONN(conn)), fd, age(now, conn),
               int(best->base_.s), age(now, best));
      mark_bad(conn);
    }
  }
}

}  // namespace

int connection_or_single_set_badness_(time_t now, or_connection_t *conn,
                                      int force) {
  if (conn->base_.marked_for_close || is_bad(conn)) return 1;
  // The limit is 604800 seconds and the comparison is strict. A connection created at 1000 is
  // still accepted at 605800 and is marked from 605801 on. With force set, age plays no part.
  if (force || conn->base_.created_at + TIME_BEFORE_OR_CONN_IS_TOO_OLD < now) {
    log_info(LD_OR,
             "Marking %s as too old for new circuits (fd %d, %d secs old).",
             connection_describe(OR_TO_CONN(conn)), int(conn->base_.s),
             age(now, conn));
    mark_bad(conn);
  }
  return 0;
}

// Works in three passes over the group: the first retires connections by age or force, the second
// drops non-canonical ones where canonical ones were counted and finds the best of the rest, and
// the third measures the others against that best. The order matters, since each pass considers
// only what the earlier ones left usable.
void connection_or_group_set_badness_(smartlist_t *group, int force) {
  // Read once, so that every connection in the group is judged against the same moment.
  const time_t now = time(nullptr);
  int n_canonical = 0;
  for (auto *conn : smartlist_items<or_connection_t>(group)) {
    if (connection_or_single_set_badness_(now, conn, force) == 0 &&
        conn->is_canonical)
      ++n_canonical;
  }
  or_connection_t *best = nullptr;
  for (auto *conn : smartlist_items<or_connection_t>(group)) {
    if (!usable_and_open(conn)) continue;
    // When no canonical connection was counted, the non-canonical ones are not penalised here and
    // compete for best among themselves.
    if (n_canonical && !conn->is_canonical) {
      log_info(LD_OR,
               "Marking %s unsuitable for new circuits: (fd %d, %d secs "
               "old).  It is not canonical, and we have another connection "
               "to that OR that is.",
               connection_describe(OR_TO_CONN(conn)), int(conn->base_.s),
               age(now, conn));
      mark_bad(conn);
    } else if (!best || channel_is_better(chan_of(conn), chan_of(best))) {
      // The first candidate is taken as it is; a later one replaces it only when the comparison
      // prefers it, so otherwise the earlier one in the list is kept.
      best = conn;
    }
  }
  // No best means that no usable open connection came through the second pass, and there is
  // nothing to compare against.
  if (best) mark_worse_than(group, best, now);
}
