// The client side of a handshake with an outbound SOCKS 4 or SOCKS 5
// proxy (RFC 1928, with RFC 1929 user name and password): recognising the
// proxy's answer to the step the connection is in. Any thread, one buffer
// per caller.
#pragma once

#include "core/proto/proxy_state.h"

struct buf_t;

// Looks for the proxy's answer in BUF in STATE (one of the SOCKS states
// 3..7; any other is a fatal assertion). Returns 0 while the answer is
// incomplete (nothing consumed); 1 when the step succeeded (the answer is
// consumed); 2 when, in state 5, the proxy asks for user name and password
// (consumed); -1 when the proxy refused, with a new text saying why in
// *REASON (owned by the caller). Method answers are logged at info here.
int fetch_from_buf_socks_client(buf_t *buf, int state, char **reason);
