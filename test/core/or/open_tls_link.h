// Test helper: an accepted relay link opened without a handshake, for
// tests of what runs on open TLS channels, and the set-up it needs. The link's connection never
// connects; what the channel writes stays in its output buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "app/config/config_test_util.h"
#include "core/mainloop/connection_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/tls_test_util.h"
#include "lib/tls/vektls.h"

// What TLS links need once per test program: the option manager and a TLS
// context with the test identity.
inline void set_up_tls_links() {
  options_mgr_for_test();
  tls_test::global_setup();
  ASSERT_EQ(0, vek_tls_context_init(0, tls_test::identity_key(),
                                    tls_test::identity_key(), 86400));
}

// Opens the OR connection BASE (from connection_fixture::add_or) as a link
// of LINK_PROTO (4-byte circuit ids from 4 on) whose handshake left
// NEGOTIATED as the padding bit; its channel is OPEN. The link's session
// is TLS (owned by the connection from now on; one on its socket that
// never connects when null).
inline channel_t *open_tls_link(connection_t *base, uint16_t link_proto,
                                bool negotiated, vek_tls_t *tls = nullptr) {
  or_connection_t *conn = TO_OR_CONN(base);
  conn->base_.port = 9001;
  conn->tls = tls ? tls : vek_tls_new(conn->base_.s, 1);
  EXPECT_NE(nullptr, conn->tls);
  conn->link_proto = link_proto;
  conn->wide_circ_ids = link_proto >= 4;
  channel_t *chan = channel_tls_handle_incoming(conn);
  chan->wide_circ_ids = conn->wide_circ_ids;
  chan->padding_negotiated = negotiated;
  conn->base_.state = OR_CONN_STATE_OR_HANDSHAKING_V3;
  connection_or_change_state(conn, OR_CONN_STATE_OPEN);
  EXPECT_EQ(CHANNEL_STATE_OPEN, chan->state);
  return chan;
}
