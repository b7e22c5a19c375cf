// The control connection record (type Control): one controller speaking
// the control protocol. The connection code allocates and frees it; the
// control code (feature/control/control_connection.h) drives it. Main
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/mainloop/connection_st.h"

struct smartlist_t;

// The length of the answer a SAFECOOKIE challenge expects (an
// HMAC-SHA256).
inline constexpr size_t SAFECOOKIE_RESPONSE_LEN = 32;

// Control connection states (base_.state).
inline constexpr uint8_t CONTROL_CONN_STATE_OPEN = 1;
inline constexpr uint8_t CONTROL_CONN_STATE_NEEDAUTH = 2;

struct control_connection_t {
  connection_t base_;
  uint64_t event_mask;  // the events this controller asked for
  // Owned; the command being assembled: incoming_cmd_len bytes of room,
  // incoming_cmd_cur_len of them used.
  char *incoming_cmd;
  size_t incoming_cmd_len;
  size_t incoming_cmd_cur_len;
  char *current_cmd;    // owned; the keyword of the command in progress
  // Owned; the SAFECOOKIE_RESPONSE_LEN bytes a SAFECOOKIE challenge
  // expects, while one is pending.
  uint8_t *safecookie_client_hash;
  // When this connection closes the daemon exits.
  unsigned is_owning_control_connection : 1;
  // PROTOCOLINFO was answered (it may come only once before
  // authentication).
  unsigned have_sent_protocolinfo : 1;
  // Owned strings of the onion services this controller created (their
  // keys among them); wiped when freed.
  smartlist_t *ephemeral_onion_services;
};

// Checked casts: another kind is a fatal assertion.
inline control_connection_t *TO_CONTROL_CONN(connection_t *c) {
  return checked_connection_cast<control_connection_t,
                                 CONTROL_CONNECTION_MAGIC>(c);
}
inline const control_connection_t *CONST_TO_CONTROL_CONN(
    const connection_t *c) {
  return checked_connection_cast<control_connection_t,
                                 CONTROL_CONNECTION_MAGIC>(c);
}
