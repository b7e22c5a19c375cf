// The tracker's OR-connection receivers and the best states reached.
#include "core/or/circuit/ocirc_event.h"
#include "core/or/channel/orconn_event.h"
#include "feature/control/btrack.h"
#include "feature/control/btrack_orconn.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// The best state any launched connection reached, and the best among
// those carrying multi-hop circuits; -1 before any.
struct orconn_bests_t {
  int any = -1;
  int ap = -1;
};
orconn_bests_t orconn_bests;

// Reports the record's state when it beats a best.
void bto_update_bests(const bt_orconn_t *bto) {
  // Both callers test or set is_orig first, so a record known only from state messages stays
  // unreported until a circuit is launched over it.
  vek_assert(bto->is_orig);
  // The comparison is strict, so a repeated or lower state is silent: with a best of 3, state 3
  // reports nothing, while state 4 raises the best to 4 and reports once.
  if (bto->state > orconn_bests.any) {
    log_info(LD_BTRACK, "ORCONN BEST_%s state %d->%d gid=%lu", "ANY",
             orconn_bests.any, int(bto->state),
             static_cast<unsigned long>(bto->gid));
    orconn_bests.any = bto->state;
    bto_cevent_anyconn(bto);
  }
  // Tested apart from the first best, because a connection already counted there can still raise
  // this one when a multi-hop circuit joins it later.
  if (!bto->is_onehop && bto->state > orconn_bests.ap) {
    log_info(LD_BTRACK, "ORCONN BEST_%s state %d->%d gid=%lu", "AP",
             orconn_bests.ap, int(bto->state),
             static_cast<unsigned long>(bto->gid));
    orconn_bests.ap = bto->state;
    bto_cevent_apconn(bto);
  }
}

constexpr int ORCONN_STATUS_FAILED = 2;
constexpr int ORCONN_STATUS_CLOSED = 3;

}  // namespace

void bto_state_rcvr(const orconn_state_msg_t *msg) {
  bt_orconn_t *bto = bto_find_or_new(msg->gid, msg->chan);
  log_debug(LD_BTRACK, "ORCONN gid=%lu chan=%lu proxy_type=%d state=%d",
            static_cast<unsigned long>(msg->gid),
            static_cast<unsigned long>(msg->chan), msg->proxy_type,
            int(msg->state));
  bto->proxy_type = msg->proxy_type;
  bto->state = msg->state;
  // The state is stored even for a record that is not launched, so that bto_chan_rcvr can report
  // it as soon as a circuit uses the channel.
  if (bto->is_orig)
    bto_update_bests(bto);
}

void bto_status_rcvr(const orconn_status_msg_t *msg) {
  if (msg->status != ORCONN_STATUS_FAILED &&
      msg->status != ORCONN_STATUS_CLOSED)
    return;
  // Deleting a record leaves the bests as they are; a later connection reports nothing until it
  // passes them.
  if (bto_delete(msg->gid))
    log_info(LD_BTRACK, "ORCONN DELETE gid=%lu status=%d reason=%d",
             static_cast<unsigned long>(msg->gid), msg->status, msg->reason);
  else
    log_debug(LD_BTRACK, "tried to delete unregistered ORCONN gid=%lu",
              static_cast<unsigned long>(msg->gid));
}

void bto_chan_rcvr(const ocirc_chan_msg_t *msg) {
  bt_orconn_t *bto = bto_find_or_new(0, msg->chan);
  if (!bto->is_orig || (bto->is_onehop && !msg->onehop))
    log_debug(LD_BTRACK, "ORCONN LAUNCH chan=%lu onehop=%d",
              static_cast<unsigned long>(msg->chan), int(msg->onehop));
  bto->is_orig = true;
  // This flag goes only from true to false: a one-hop circuit that follows a multi-hop one does
  // not undo it.
  if (!msg->onehop)
    bto->is_onehop = false;
  bto_update_bests(bto);
}

int btrack_orconn_init(void) {
  bto_init_maps();
  return 0;
}

void btrack_orconn_fini(void) {
  bto_clear_maps();
  orconn_bests = orconn_bests_t{};
  bto_cevent_reset();
}
