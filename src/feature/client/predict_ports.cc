/*
 * Keeps timestamps of recently needed ports and of internal circuit use, and compares them with
 * one shared window to decide whether circuits are still worth building ahead of demand. The note
 * functions stamp or add predictions, and rep_hist_get_predicted_ports drops stale ports before
 * copying out the rest. note_prediction draws a new window length only when a prediction arrives
 * while nothing is predicted, so a running burst keeps its length. Functions that add to the list
 * need it to exist, so their callers create it first.
 */
#include "feature/client/predict_ports.h"

#include <climits>
#include <vector>

#include "app/config/config.h"
#include "core/or/padding/channelpadding.h"
#include "core/or/circuit/circuituse.h"
#include "feature/relay/routermode.h"
#include "feature/relay/selftest.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// One predicted port and when it was last needed.
struct predicted_port_t {
  uint16_t port;
  time_t time;
};

smartlist_t *predicted_ports_list;  // owned predicted_port_t
size_t predicted_ports_total_alloc_ = 0;
time_t last_prediction_at = 0;
// Length of the window in seconds, shared by ports and internal circuits: changing it moves the
// expiry of every stored timestamp at once.
int prediction_window = 0;
time_t internal_predicted_at = 0;
time_t internal_uptime_predicted_at = 0;

// The last second still counts: with a window of 1800, a stamp of 1000 is live at 2800 and expired
// at 2801.
bool expired(time_t at, time_t now) { return at + prediction_window < now; }

// Whether nothing is predicted now; a new burst of activity then redraws
// the window.
bool nothing_predicted(time_t now) {
  // Tests the list's length, not the age of its entries, so a stale port counts until
  // rep_hist_get_predicted_ports drops it.
  return smartlist_len(predicted_ports_list) == 0 &&
         expired(internal_predicted_at, now);
}

// A prediction was made at NOW.
void note_prediction(time_t now) {
  // Must run before the caller stores the new prediction, which would make this test false and
  // keep the old window.
  if (nothing_predicted(now))
    prediction_window = channelpadding_get_circuits_available_timeout();
  last_prediction_at = now;
  log_info(LD_CIRC, "New port prediction added. Will continue predictive "
           "circ building for %d more seconds.",
           predicted_ports_prediction_time_remaining(now));
}

// Does not look for an existing entry of the same port; rep_hist_note_used_port searches before
// calling it.
void add_predicted_port(time_t now, uint16_t port) {
  note_prediction(now);
  auto *pp = static_cast<predicted_port_t *>(
      vek_malloc(sizeof(predicted_port_t)));
  pp->port = port;
  pp->time = now;
  predicted_ports_total_alloc_ += sizeof(*pp);
  smartlist_add(predicted_ports_list, pp);
}

void free_port(predicted_port_t *pp) {
  predicted_ports_total_alloc_ -= sizeof(*pp);
  vek_free(pp);
}

}  // namespace

void predicted_ports_init(void) {
  if (!predicted_ports_list)
    predicted_ports_list = smartlist_new();
  add_predicted_port(time(nullptr), 443);
}

void predicted_ports_free_all(void) {
  smartlist_free_each(predicted_ports_list, free_port);
  last_prediction_at = 0;
  prediction_window = 0;
  internal_predicted_at = internal_uptime_predicted_at = 0;
}

size_t predicted_ports_total_alloc(void) {
  return predicted_ports_total_alloc_;
}

// With a window of 1800 and the last prediction at 1000, a call at 1300 returns 1500.
int predicted_ports_prediction_time_remaining(time_t now) {
  if (now < last_prediction_at) {
    // The clock went back: start the window again.
    last_prediction_at = now;
  }
  const time_t since = now - last_prediction_at;
  if (since > prediction_window)
    return 0;
  const time_t remaining = prediction_window - since;
  if (BUG(remaining > INT_MAX))
    return INT_MAX;
  return int(remaining);
}

void rep_hist_note_used_port(time_t now, uint16_t port) {
  if (!port)
    return;
  if (!predicted_ports_list)
    predicted_ports_list = smartlist_new();
  for (predicted_port_t *pp :
       smartlist_items<predicted_port_t>(predicted_ports_list)) {
    if (pp->port == port) {
      pp->time = now;
      // The list holds at least this entry, so no new window would be drawn; only the start of the
      // countdown moves.
      last_prediction_at = now;
      log_info(LD_CIRC, "New port prediction added. Will continue "
               "predictive circ building for %d more seconds.",
               predicted_ports_prediction_time_remaining(now));
      return;
    }
  }
  add_predicted_port(now, port);
}

void rep_hist_note_used_resolve(time_t now) {
  rep_hist_note_used_port(now, 80);
}

void rep_hist_note_used_internal(time_t now, int need_uptime, int) {
  if (!predicted_ports_list)
    predicted_ports_list = smartlist_new();
  // Comes before the internal stamp is set, since nothing_predicted reads the old stamp.
  note_prediction(now);
  internal_predicted_at = now;
  if (need_uptime)
    internal_uptime_predicted_at = now;
}

smartlist_t *rep_hist_get_predicted_ports(time_t now) {
  smartlist_t *out = smartlist_new();
  if (!predicted_ports_list)
    return out;
  smartlist_del_if<predicted_port_t>(
      predicted_ports_list, [&](predicted_port_t *pp) {
        if (!expired(pp->time, now))
          return false;
        log_debug(LD_CIRC, "Expiring predicted port %d", int(pp->port));
        // Frees the record itself; returning true then takes its pointer off the list. The log
        // line above has to read the port first.
        free_port(pp);
        return true;
      });
  for (const predicted_port_t *pp :
       smartlist_items<predicted_port_t>(predicted_ports_list)) {
    auto *copy = static_cast<uint16_t *>(vek_malloc(sizeof(uint16_t)));
    *copy = pp->port;
    smartlist_add(out, copy);
  }
  return out;
}

void rep_hist_remove_predicted_ports(const smartlist_t *rcvd_ports) {
  if (!predicted_ports_list)
    return;
  // One flag for each uint16_t value, so no port can index out of range, and duplicates in the
  // received list do no harm.
  std::vector<bool> remove(65536);
  for (const uint16_t *port : smartlist_items<uint16_t>(rcvd_ports))
    remove[*port] = true;
  smartlist_del_if<predicted_port_t>(
      predicted_ports_list, [&](predicted_port_t *pp) {
        if (!remove[pp->port])
          return false;
        free_port(pp);
        return true;
      });
}

int rep_hist_get_predicted_internal(time_t now, int *need_uptime,
                                    int *need_capacity) {
  // A zero stamp means no internal use was noted yet; the first query then counts as one, needing
  // uptime too. When the function returns 0, the output arguments are left untouched.
  if (!internal_predicted_at)
    internal_predicted_at = internal_uptime_predicted_at = now;
  if (expired(internal_predicted_at, now))
    return 0;
  *need_uptime = !expired(internal_uptime_predicted_at, now);
  *need_capacity = 1;
  return 1;
}

bool any_predicted_circuits(time_t now) {
  // A prediction whose window passed counts as gone even before the next
  // pass drops it.
  if (predicted_ports_list) {
    for (const predicted_port_t *pp :
         smartlist_items<predicted_port_t>(predicted_ports_list))
      if (!expired(pp->time, now))
        return true;
  }
  return !expired(internal_predicted_at, now);
}

bool rep_hist_circbuilding_dormant(time_t now) {
  if (any_predicted_circuits(now))
    return false;
  const or_options_t *options = get_options();
  // A relay stays awake without predictions until its ORPort seems reachable and it has enough
  // testing circuits.
  if (server_mode(options) &&
      (!router_orport_seems_reachable(options, 0) ||
       !circuit_enough_testing_circs()))
    return false;
  return true;
}
