// From the state of a launched OR connection to a bootstrap phase.
#include "core/mainloop/connection_proxy.h"
#include "core/or/channel/or_connection_st.h"
#include "feature/control/btrack_orconn.h"
#include "feature/control/control_bootstrap.h"

namespace {

// Whether the first launched connection opened.
bool first_orconn_open = false;

bool is_proxy(int proxy_type) {
  return proxy_type >= PROXY_TYPE_CONNECT && proxy_type <= PROXY_TYPE_HAPROXY;
}

// The phase STATE reaches through PROXY_TYPE: PT (pluggable transport),
// PROXY (ordinary proxy) or DIRECT phases when connecting; the done phases
// when the proxy handshake runs; then TLS, link handshake and open.
struct phase_row_t {
  bootstrap_status_t conn_pt, conn_proxy, conn;
  bootstrap_status_t done_pt, done_proxy;
  bootstrap_status_t tls, handshake, open;
};

constexpr phase_row_t kAnyConn = {
    BOOTSTRAP_STATUS_CONN_PT,         BOOTSTRAP_STATUS_CONN_PROXY,
    BOOTSTRAP_STATUS_CONN,            BOOTSTRAP_STATUS_CONN_DONE_PT,
    BOOTSTRAP_STATUS_CONN_DONE_PROXY, BOOTSTRAP_STATUS_CONN_DONE,
    BOOTSTRAP_STATUS_HANDSHAKE,       BOOTSTRAP_STATUS_HANDSHAKE_DONE};
constexpr phase_row_t kApConn = {
    BOOTSTRAP_STATUS_AP_CONN_PT,         BOOTSTRAP_STATUS_AP_CONN_PROXY,
    BOOTSTRAP_STATUS_AP_CONN,            BOOTSTRAP_STATUS_AP_CONN_DONE_PT,
    BOOTSTRAP_STATUS_AP_CONN_DONE_PROXY, BOOTSTRAP_STATUS_AP_CONN_DONE,
    BOOTSTRAP_STATUS_AP_HANDSHAKE,       BOOTSTRAP_STATUS_AP_HANDSHAKE_DONE};

// The phase, or UNDEF for none.
bootstrap_status_t phase_of(const phase_row_t &row, const bt_orconn_t *bto) {
  const bool pt = bto->proxy_type == PROXY_TYPE_PLUGGABLE;
  const bool proxy = is_proxy(bto->proxy_type);
  switch (bto->state) {
    case OR_CONN_STATE_CONNECTING:
      return pt ? row.conn_pt : proxy ? row.conn_proxy : row.conn;
    case OR_CONN_STATE_PROXY_HANDSHAKING:
      return pt      ? row.done_pt
             : proxy ? row.done_proxy
                     : BOOTSTRAP_STATUS_UNDEF;
    case OR_CONN_STATE_TLS_HANDSHAKING: return row.tls;
    case OR_CONN_STATE_OR_HANDSHAKING_V3: return row.handshake;
    case OR_CONN_STATE_OPEN: return row.open;
    default: return BOOTSTRAP_STATUS_UNDEF;
  }
}

}  // namespace

void bto_cevent_anyconn(const bt_orconn_t *bto) {
  const bootstrap_status_t phase = phase_of(kAnyConn, bto);
  if (phase == BOOTSTRAP_STATUS_UNDEF)
    return;
  control_event_bootstrap(phase, 0);
  if (bto->state == OR_CONN_STATE_OPEN) {
    // Directory progress held back until a first link opened comes now.
    control_event_boot_first_orconn();
    first_orconn_open = true;
  }
}

void bto_cevent_apconn(const bt_orconn_t *bto) {
  if (!first_orconn_open)
    return;
  const bootstrap_status_t phase = phase_of(kApConn, bto);
  if (phase != BOOTSTRAP_STATUS_UNDEF)
    control_event_bootstrap(phase, 0);
}

void bto_cevent_reset(void) { first_orconn_open = false; }
