// The connection defence: concurrent client connections per address,
// counted from their set-up to their close, and a bucket of new
// connections whose exhaustion marks the address until the accept-time
// check lets it in again. Also the client history hooks.
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "core/or/dos/dos.h"
#include "core/or/dos/dos_internal.h"
#include "core/or/channel/or_connection_st.h"
#include "feature/stats/clientmap_entry_st.h"
#include "feature/stats/geoip_stats.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// With the default rate of 20 and burst of 40, forty connections within one second empty a full
// bucket, and the fortieth itself sets the mark. The connection being counted is not refused here;
// the mark takes effect at the next accept-time check.
void conn_update_on_connect(dos_client_stats_t *stats,
                            const vek_addr_t *addr) {
  ++stats->concurrent_count;
  token_bucket_ctr_t *bucket = &stats->connect_bucket;
  token_bucket_ctr_refill(bucket, dos_bucket_now());
  // An empty bucket is not charged further, so a flood builds up no debt that later refills would
  // have to pay off first.
  if (token_bucket_ctr_get(bucket) > 0)
    token_bucket_raw_dec(&bucket->counter, 1);
  // Only an unmarked address is marked, so more connections do not prolong a running mark. This
  // differs from circuit creation, where each new marking moves the end.
  if (token_bucket_ctr_get(bucket) <= 0 && stats->connect_marked_until == 0)
    stats->connect_marked_until = dos_mark_until(
        approx_time(), dos_params.conn_connect_defense_time_period);
  // Clamped before the conversion to size_t, which would turn a negative count into a huge one.
  const int32_t left = token_bucket_ctr_get(bucket);
  log_debug(LD_DOS,
            "Client address %s has now %u concurrent connections. "
            "Remaining %zu/sec connections are allowed.",
            fmt_addr(addr), stats->concurrent_count,
            size_t(left > 0 ? left : 0));
}

void conn_update_on_close(dos_client_stats_t *stats, const vek_addr_t *addr) {
  // The count is unsigned: decrementing it at zero would wrap to UINT32_MAX, and the address would
  // then be refused as holding too many connections.
  if (BUG(stats->concurrent_count == 0))
    return;
  --stats->concurrent_count;
  log_debug(LD_DOS,
            "Client address %s has lost a connection. Concurrent "
            "connections are now at %u",
            fmt_addr(addr), stats->concurrent_count);
}

dos_client_stats_t *stats_of(const vek_addr_t *addr,
                             const char *transport_name) {
  clientmap_entry_t *entry =
      geoip_lookup_client(addr, transport_name, GEOIP_CLIENT_CONNECT);
  return entry ? &entry->dos_stats : nullptr;
}

}  // namespace

int dos_conn_addr_get_defense_type(const vek_addr_t *addr) {
  if (!dos_params.conn_enabled)
    return DOS_CONN_DEFENSE_NONE;
  dos_client_stats_t *stats = stats_of(addr, nullptr);
  if (!stats)
    return DOS_CONN_DEFENSE_NONE;
  // The mark's last second still counts as marked. A mark of 0 lies in the past, so an unmarked
  // address falls through.
  if (stats->connect_marked_until >= approx_time()) {
    ++dos_counters.conn_addr_connect_rejected;
    return dos_params.conn_defense_type;
  }
  // An expired mark has to be cleared here, because conn_update_on_connect sets a new one only
  // when it finds 0.
  stats->connect_marked_until = 0;
  // The comparison is strict: with the default of 100, an address counted at 100 passes and one
  // counted at 101 is refused.
  if (stats->concurrent_count >
      uint32_t(dos_params.conn_max_concurrent_count)) {
    ++dos_counters.conn_addr_rejected;
    return dos_params.conn_defense_type;
  }
  return DOS_CONN_DEFENSE_NONE;
}

void dos_new_client_conn(or_connection_t *or_conn,
                         const char *transport_name) {
  (void)BUG(or_conn->tracked_for_dos_mitigation);  // counted anyway
  // Connections are counted when either defence is on, because the circuit-creation defence also
  // reads concurrent_count before it marks an address.
  if (!dos_params.conn_enabled && !dos_params.cc_enabled)
    return;
  const vek_addr_t *addr = &or_conn->base_.addr;
  dos_client_stats_t *stats = stats_of(addr, transport_name);
  if (BUG(!stats))
    return;
  conn_update_on_connect(stats, addr);
  // Set only once the connection has been counted, so that its close takes back nothing that was
  // never added.
  or_conn->tracked_for_dos_mitigation = 1;
}

void dos_close_client_conn(const or_connection_t *or_conn) {
  if (!or_conn->tracked_for_dos_mitigation)
    return;
  // Looked up without the transport name, whatever it was tracked under.
  const vek_addr_t *addr = &or_conn->base_.addr;
  if (dos_client_stats_t *stats = stats_of(addr, nullptr))
    conn_update_on_close(stats, addr);
}

// The bucket gets the rate and burst in force when the entry is made. The clock reading must come
// from dos_bucket_now, as the later refills use it too.
void dos_geoip_entry_init(clientmap_entry_t *entry) {
  token_bucket_ctr_init(&entry->dos_stats.connect_bucket,
                        uint32_t(dos_params.conn_connect_rate),
                        uint32_t(dos_params.conn_connect_burst),
                        dos_bucket_now());
}

void dos_geoip_entry_about_to_free(const clientmap_entry_t *entry) {
  // With nothing counted, no connection needs untracking, which saves walking the whole connection
  // array.
  if (entry->dos_stats.concurrent_count == 0)
    return;
  // Their later close must not touch another entry.
  for (connection_t *conn :
       smartlist_items<connection_t>(get_connection_array())) {
    // The type is tested first because TO_OR_CONN is valid only for an OR connection.
    if (conn->type == CONN_TYPE_OR &&
        geoip_client_entry_matches_addr(entry, &conn->addr))
      TO_OR_CONN(conn)->tracked_for_dos_mitigation = 0;
  }
}
