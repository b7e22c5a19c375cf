// No link handshake yet: a handshake cell ends the connection.
#include "core/or/channeltls_handshake.h"

#include "core/or/channeltls.h"
#include "core/or/connection_or.h"
#include "core/or/or_connection_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// Shared end of the five handlers below: WHAT only names the cell in the log, then the channel's
// connection is closed. CHAN must still have its connection, because channel_tls_forget_conn
// leaves a null there and the assertion would stop the process.
void refuse(const char *what, channel_tls_t *chan) {
  vek_assert(chan);
  vek_assert(chan->conn);
  log_info(LD_OR,
           "Received a %s cell, but link handshakes are not supported yet; "
           "closing the connection.",
           what);
  connection_or_close_for_error(chan->conn, 0);
}

}  // namespace

// The cell is not looked at, so even a well-formed one ends the link.
void channel_tls_process_versions_cell(var_cell_t *, channel_tls_t *chan) {
  refuse("VERSIONS", chan);
}

void channel_tls_process_certs_cell(var_cell_t *, channel_tls_t *chan) {
  refuse("CERTS", chan);
}

void channel_tls_process_auth_challenge_cell(var_cell_t *,
                                             channel_tls_t *chan) {
  refuse("AUTH_CHALLENGE", chan);
}

void channel_tls_process_authenticate_cell(var_cell_t *, channel_tls_t *chan) {
  refuse("AUTHENTICATE", chan);
}

void channel_tls_process_netinfo_cell(cell_t *, channel_tls_t *chan) {
  refuse("NETINFO", chan);
}
