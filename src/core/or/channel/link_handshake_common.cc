// Closing a handshaking connection, with the line that says why.
#include "core/or/channel/link_handshake_internal.h"

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "lib/log/log.h"

// The log line comes first because it describes a connection that the next call closes.
void link_handshake_reject(or_connection_t *conn, const char *cell_name,
                           const char *why) {
  log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
         "Received a bad %s cell on %s: %s", cell_name,
         connection_describe(OR_TO_CONN(conn)), why);
  connection_or_close_for_error(conn, 0);
}

// Logged at warn whatever the protocol-warning level, since the cell was ours.
void link_handshake_send_failed(or_connection_t *conn, const char *what) {
  log_warn(LD_OR, "Couldn't send %s cell", what);
  connection_or_close_for_error(conn, 0);
}
