// Per-connection bandwidth buckets: relays we know get the global rate,
// everyone else the per-connection limit of the options or the consensus.
#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/conn_type.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/connection_or_internal.h"
#include "core/or/channel/or_connection_st.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/evloop/token_bucket.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/time/compat_time.h"

namespace {

// Picks a rate and a burst for OR connections and puts them into their token buckets. Both entry
// points end in size_bucket: one sizes a single connection from the current options and can
// restart its bucket, the other walks a connection list with options its caller supplies. The
// choice rests on the connection's identity digest, so that has to be set before the bucket is
// sized.
constexpr int32_t PER_CONN_BW_MAX = 2147483647;

// The per-connection value of OPTION when set, else of consensus
// parameter NAME (the global DEFAULT_VALUE when absent).
uint32_t per_conn_limit(uint64_t option, const char *name,
                        uint64_t default_value) {
  if (option) return uint32_t(option);
  // Clamped before the narrowing: a default of 3000000000 becomes 2147483647, where a plain cast
  // to int32_t would turn negative and fall below the lower bound of 1.
  const int32_t def =
      default_value > uint64_t(PER_CONN_BW_MAX) ? PER_CONN_BW_MAX
                                                : int32_t(default_value);
  return uint32_t(networkstatus_get_param(nullptr, name, def, 1,
                                          PER_CONN_BW_MAX));
}

void size_bucket(or_connection_t *conn, const or_options_t *options,
                 bool reset) {
  uint32_t rate, burst;
  if (connection_or_digest_is_known_relay(
          reinterpret_cast<const char *>(conn->identity_digest))) {
    rate = uint32_t(options->BandwidthRate);
    burst = uint32_t(options->BandwidthBurst);
  } else {
    rate = per_conn_limit(options->PerConnBWRate, "perconnbwrate",
                          options->BandwidthRate);
    burst = per_conn_limit(options->PerConnBWBurst, "perconnbwburst",
                           options->BandwidthBurst);
  }
  token_bucket_rw_adjust(&conn->bucket, rate, burst);
  // The bulk update passes false here, so a change of options adjusts the limits without
  // restarting the buckets.
  if (reset) token_bucket_rw_reset(&conn->bucket, monotime_coarse_get_stamp());
}

}  // namespace

void connection_or_update_token_bucket(or_connection_t *conn, bool reset) {
  size_bucket(conn, get_options(), reset);
}

void connection_or_update_token_buckets(smartlist_t *conns,
                                        const or_options_t *options) {
  for (auto *conn : smartlist_items<connection_t>(conns)) {
    // The list may hold other connection types, and the downcast is valid just for this one.
    if (conn->type == CONN_TYPE_OR) size_bucket(TO_OR_CONN(conn), options, false);
  }
}
