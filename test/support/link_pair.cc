/*
 * Builds two OR connections on the two ends of a finished TLS handshake and carries cells between
 * them by moving bytes from one side's outbuf to the other's inbuf. A test checks ok() first, then
 * calls start() to queue the first cell, then either run() or its own take() and give() calls.
 * split_cells and var_cell_wire convert between those raw bytes and single cells.
 */
#include "support/link_pair.h"

#include <sys/socket.h>

#include "core/mainloop/connection.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/conn_type.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/channel/or_handshake_state_st.h"
#include "lib/buf/buffers.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/socket.h"
#include "support/event_base.h"

namespace {

// An OR connection in the array over the session TLS (taken over).
or_connection_t *add_conn(vek_tls_t *&tls, const char *address) {
  or_connection_t *conn = or_connection_new(CONN_TYPE_OR, AF_INET);
  connection_t *base = OR_TO_CONN(conn);
  base->s = vek_open_socket(AF_INET, SOCK_STREAM, 0);
  base->address = vek_strdup(address);
  vek_addr_parse(&base->addr, address);
  base->port = 9001;
  conn->tls = tls;
  // The connection owns the session from here on, so the caller's pointer is cleared.
  tls = nullptr;
  if (connection_add(base) < 0) {
    connection_free_(base);
    return nullptr;
  }
  return conn;
}

}  // namespace

std::vector<wire_cell_t> split_cells(const std::string &bytes, bool wide) {
  std::vector<wire_cell_t> out;
  auto u8 = [&](size_t i) { return uint8_t(bytes[i]); };
  for (size_t pos = 0; pos < bytes.size();) {
    // An empty result means this is the first cell, whose circuit id is 2 bytes even when WIDE.
    const size_t id_len = (out.empty() || !wide) ? 2 : 4;
    if (pos + id_len + 1 > bytes.size())
      break;
    uint32_t circ_id = 0;
    for (size_t i = 0; i < id_len; ++i)
      circ_id = circ_id << 8 | u8(pos + i);
    const uint8_t command = u8(pos + id_len);
    size_t header = id_len + 1, len = 509;
    // These commands carry a 2-byte length after the command; others have a fixed 509-byte
    // payload. For example 00 00 07 00 02 00 04 is circuit 0, command 7, length 2, and moves pos
    // on by 7.
    if (command == 7 || command >= 128) {
      if (pos + header + 2 > bytes.size())
        break;
      len = size_t(u8(pos + header)) << 8 | u8(pos + header + 1);
      header += 2;
    }
    if (pos + header + len > bytes.size())
      break;
    out.push_back({command, circ_id, bytes.substr(pos + header, len)});
    pos += header + len;
  }
  return out;
}

// The length field has 16 bits, so PAYLOAD must stay below 65536 bytes; without WIDE only the low
// 16 bits of CIRC_ID are written.
std::string var_cell_wire(uint8_t command, const std::string &payload,
                          bool wide, uint32_t circ_id) {
  std::string out;
  if (wide) {
    out += char(circ_id >> 24);
    out += char(circ_id >> 16);
  }
  out += char(circ_id >> 8);
  out += char(circ_id);
  out += char(command);
  out += char(payload.size() >> 8);
  out += char(payload.size());
  return out + payload;
}

// On an early return the connection pointers not yet set stay null, which is how ok() reports the
// failure.
link_pair::link_pair() {
  ensure_event_base();
  if (!sessions_.handshake())
    return;
  // Each connection's address is the peer's: the initiator dialled the
  // responder at 192.0.2.1 and the responder sees it at 192.0.2.2.
  responder = add_conn(sessions_.server, "192.0.2.2");
  initiator = add_conn(sessions_.client, "192.0.2.1");
  if (!ok())
    return;
  rchan = channel_tls_from_base(channel_tls_handle_incoming(responder));
  responder->base_.state = OR_CONN_STATE_VERSIONS_WAIT;
  // The dialling side's channel is made the same way and then turned
  // round: nothing here may open a real connection.
  ichan = channel_tls_from_base(channel_tls_handle_incoming(initiator));
  channel_mark_outgoing(channel_tls_to_base(ichan));
  initiator->is_outgoing = 1;
}

// Works on the process-wide connection array, not just this pair, and runs before sessions_ is
// destroyed.
link_pair::~link_pair() { connection_free_all(); }

void link_pair::start(const uint8_t *rsa_id,
                      const ed25519_public_key_t *ed_id) {
  connection_or_init_conn_from_address(
      initiator, &initiator->base_.addr, initiator->base_.port,
      reinterpret_cast<const char *>(rsa_id), ed_id, 1);
  connection_or_change_state(initiator, OR_CONN_STATE_OR_HANDSHAKING_V3);
  connection_init_or_handshake_state(initiator, 1);
  connection_or_send_versions(initiator, 1);
}

std::string link_pair::take(or_connection_t *from) {
  size_t len = 0;
  char *bytes = buf_extract(from->base_.outbuf, &len);
  // The extracted bytes are a copy, so without this the next take() would return them again.
  buf_clear(from->base_.outbuf);
  std::string out(bytes, len);
  vek_free(bytes);
  return out;
}

void link_pair::give(or_connection_t *to, const std::string &bytes) {
  // Bytes for a connection marked for close are dropped, though deliver() still returns them.
  if (bytes.empty() || to->base_.marked_for_close)
    return;
  buf_add(to->base_.inbuf, bytes.data(), bytes.size());
  connection_or_process_inbuf(to);
}

std::string link_pair::deliver(or_connection_t *from) {
  std::string bytes = take(from);
  give(other(from), bytes);
  return bytes;
}

void link_pair::run() {
  for (int round = 0; round < 20; ++round) {
    // The responder's output moves only in a round where the initiator had none. The limit of 20
    // rounds ends an exchange that never falls silent, without reporting it.
    if (deliver(initiator).empty() && deliver(responder).empty())
      return;
  }
}
