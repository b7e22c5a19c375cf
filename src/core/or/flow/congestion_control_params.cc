// The consensus parameters of congestion control and the watermarks read
// with them.
#include <cstdint>

#include "core/or/flow/congestion_control_common.h"
#include "core/or/flow/congestion_control_internal.h"
#include "core/or/relay/relay.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/log/log.h"

// Holds the process-wide congestion-control settings and refreshes them all in one pass over a
// consensus. Each value is read with a default and a range. The queue and connection watermarks
// are replaced in the same pass, so they change together with the window settings.
uint8_t cc_sendme_inc = CC_SENDME_INC_DFLT;
int32_t or_conn_highwater = 32768;
int32_t or_conn_lowwater = 16384;

// These repeat the defaults passed below, so behaviour is the same before the first consensus is
// read.
cc_consensus_params_t cc_consensus_params = {
    .cwnd_max = INT32_MAX,
    .rtt_reset_pct = 100,
    .alg = CC_ALG_VEGAS,
    .ewma_cwnd_pct = 50,
    .ewma_max = 10,
    .ewma_ss = 2,
};

namespace {

int32_t param(const networkstatus_t *ns, const char *name, int32_t dflt,
              int32_t min, int32_t max) {
  return networkstatus_get_param(ns, name, dflt, min, max);
}

void read_watermarks(const networkstatus_t *ns) {
  cell_queue_highwatermark = param(ns, "cellq_high", 256, 1, 1000);
  cell_queue_lowwatermark = param(ns, "cellq_low", 10, 1, 1000);
  or_conn_highwater = param(ns, "orconn_high", 32768, 509, INT32_MAX);
  or_conn_lowwater = param(ns, "orconn_low", 16384, 509, INT32_MAX);
}

}  // namespace

void congestion_control_new_consensus_params(const networkstatus_t *ns) {
  read_watermarks(ns);
  cc_consensus_params_t &p = cc_consensus_params;
  p.cwnd_max = uint64_t(param(ns, "cc_cwnd_max", INT32_MAX, 500, INT32_MAX));
  p.rtt_reset_pct = uint32_t(param(ns, "cc_rtt_reset_pct", 100, 0, 100));
  // The 1 to 254 range fits the byte and excludes a zero divisor.
  cc_sendme_inc =
      uint8_t(param(ns, "cc_sendme_inc", CC_SENDME_INC_DFLT, 1, 254));
  // The range admits 2 and 3; a 3 is logged and Vegas is used anyway.
  const int32_t alg = param(ns, "cc_alg", CC_ALG_VEGAS, CC_ALG_VEGAS, 3);
  if (alg != CC_ALG_VEGAS)
    log_warn(LD_BUG, "Unsupported congestion control algorithm %d", int(alg));
  p.alg = CC_ALG_VEGAS;
  p.ewma_cwnd_pct = uint8_t(param(ns, "cc_ewma_cwnd_pct", 50, 1, 255));
  p.ewma_max = uint8_t(param(ns, "cc_ewma_max", 10, 2, INT32_MAX));
  p.ewma_ss = uint8_t(param(ns, "cc_ewma_ss", 2, 2, INT32_MAX));
}
