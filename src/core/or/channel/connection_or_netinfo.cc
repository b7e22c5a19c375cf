// Sending NETINFO and opening the link.
#include "core/or/channel/connection_or_netinfo.h"

#include <ctime>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/link_handshake_parse.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/channel/or_handshake_state_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/net/address.h"

int connection_or_send_netinfo(or_connection_t *conn) {
  const time_t now = time(nullptr);
  or_handshake_state_t *hs = conn->handshake_state;
  vek_assert(hs);
  if (hs->sent_netinfo) {
    log_warn(LD_BUG, "Attempted to send an extra netinfo cell on a "
                     "connection where we already sent one.");
    return 0;
  }
  // A client, or a bridge on the links it opens, tells nobody its clock
  // or its addresses.
  const bool relay_side =
      public_server_mode(get_options()) || !conn->is_outgoing;
  const vek_addr_t *mine[2];
  size_t n_mine = 0;
  if (const routerinfo_t *me = router_get_my_routerinfo();
      relay_side && me) {
    mine[n_mine++] = &me->ipv4_addr;
    if (!vek_addr_is_null(&me->ipv6_addr))
      mine[n_mine++] = &me->ipv6_addr;
  }
  cell_t cell = {};
  cell.command = CELL_NETINFO;
  if (netinfo_payload_pack(cell.payload, relay_side ? uint32_t(now) : 0,
                           &conn->base_.addr, mine, n_mine) < 0)
    return -1;
  // NETINFO itself never enters the transcript.
  hs->record_sent_cells = 0;
  hs->sent_netinfo = 1;
  connection_or_write_cell_to_buf(&cell, conn);
  return 0;
}

int connection_or_set_state_open(or_connection_t *conn) {
  vek_assert(conn);
  // The guard hears about this link from the circuits built on it, not
  // from its opening.
  if (conn->chan)
    channel_note_establishment_cancelled(channel_tls_to_base(conn->chan));
  connection_or_change_state(conn, OR_CONN_STATE_OPEN);
  connection_or_event_status(conn, OR_CONN_EVENT_CONNECTED, 0);
  or_handshake_state_free(conn->handshake_state);
  connection_start_reading(OR_TO_CONN(conn));
  return 0;
}
