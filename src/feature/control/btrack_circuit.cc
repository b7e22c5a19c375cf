// The tracker's view of origin circuits: the best state and event any
// circuit (and any multi-hop circuit) reached, kept for the logs only.
#include <array>

#include "core/or/circuit/ocirc_event.h"
#include "feature/control/btrack.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

struct best_t {
  uint32_t gid = 0;
  int val = -1;
};
struct circ_bests_t {
  best_t state_any, state_ap, event_any, event_ap;
};
circ_bests_t circ_bests;

// The rank of each circuit event type (launched, built, extended, failed,
// closed): a circuit that built beats one that extended.
constexpr std::array<int, 5> circ_event_order = {1, 3, 2, -1, -1};

int rank_of(int evtype) {
  vek_assert(evtype >= 0 && evtype < int(circ_event_order.size()));
  return circ_event_order[size_t(evtype)];
}

void update_state(best_t &best, const char *which, const ocirc_state_msg_t *m) {
  if (m->state <= best.val)
    return;
  log_info(LD_BTRACK, "CIRC BEST_%s state %d->%d gid=%u", which, best.val,
           m->state, unsigned(m->gid));
  best = {m->gid, m->state};
}

void update_event(best_t &best, const char *which,
                  const ocirc_cevent_msg_t *m) {
  if (best.val >= 0 && rank_of(m->evtype) <= rank_of(best.val))
    return;
  log_info(LD_BTRACK, "CIRC BEST_%s evtype %d->%d gid=%u", which, best.val,
           m->evtype, unsigned(m->gid));
  best = {m->gid, m->evtype};
}

}  // namespace

void btc_chan_rcvr(const ocirc_chan_msg_t *msg) {
  log_debug(LD_BTRACK, "CIRC gid=%u chan=%lu onehop=%d", unsigned(msg->gid),
            static_cast<unsigned long>(msg->chan), int(msg->onehop));
}

void btc_state_rcvr(const ocirc_state_msg_t *msg) {
  log_debug(LD_BTRACK, "CIRC gid=%u state=%d onehop=%d", unsigned(msg->gid),
            msg->state, int(msg->onehop));
  update_state(circ_bests.state_any, "ANY", msg);
  if (!msg->onehop)
    update_state(circ_bests.state_ap, "AP", msg);
}

void btc_cevent_rcvr(const ocirc_cevent_msg_t *msg) {
  log_debug(LD_BTRACK, "CIRC gid=%u evtype=%d reason=%d onehop=%d",
            unsigned(msg->gid), msg->evtype, msg->reason, int(msg->onehop));
  if (msg->evtype < 0)
    return;
  update_event(circ_bests.event_any, "ANY", msg);
  if (!msg->onehop)
    update_event(circ_bests.event_ap, "AP", msg);
}

void btrack_circ_fini(void) { circ_bests = circ_bests_t{}; }
