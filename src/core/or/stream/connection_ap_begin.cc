// Opening a client stream on its circuit: the stream id, the BEGIN flags
// and body, BEGIN_DIR, and RESOLVE for names and reverse lookups.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/config/config.h"
#include "app/config/safelogging.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/netstatus.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/connection_exit_internal.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/policy/exit_policy.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/stream/half_edge_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg_st.h"
#include "core/or/flow/sendme.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/control/control_events.h"
#include "feature/hs/hs_common.h"
#include "feature/nodelist/nodelist.h"
#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"

namespace {

// The longest reverse-lookup name (an IPv6 one), with room to spare.
constexpr size_t REVERSE_LOOKUP_NAME_BUF_LEN = 128;

// Whether STREAM_ID is in the sorted list of half-closed streams.
bool half_stream_id_in_use(const smartlist_t *half_streams,
                           uint16_t stream_id) {
  // A circuit may have no list of half-closed streams at all.
  if (!half_streams)
    return false;
  auto **first = reinterpret_cast<half_edge_t **>(half_streams->list);
  auto **last = first + smartlist_len(half_streams);
  // The binary search relies on the list being sorted by stream_id. It finds the first entry not
  // below the id: with 3, 7 and 9 in the list, a search for 8 stops at 9, which differs, so 8 is
  // free.
  auto **it = std::lower_bound(first, last, stream_id,
                               [](const half_edge_t *half, uint16_t id) {
                                 return half->stream_id < id;
                               });
  return it != last && (*it)->stream_id == stream_id;
}

// Half-closed streams count as well as live ones: cells for them may still arrive, and a new
// stream with the same id would receive them.
bool stream_id_in_use(const origin_circuit_t *circ, uint16_t stream_id) {
  for (const edge_connection_t *s = circ->p_streams; s; s = s->next_stream) {
    if (s->stream_id == stream_id)
      return true;
  }
  return half_stream_id_in_use(circ->half_streams, stream_id);
}

// The circuit of CONN, which must be a client stream waiting for its
// BEGIN or RESOLVE to go out.
origin_circuit_t *circuit_of_waiting_stream(entry_connection_t *conn) {
  // These are preconditions, not input checks: a stream in another state, or without a circuit, is
  // a caller's bug and stops the process.
  const connection_t *base = ENTRY_TO_CONN(conn);
  vek_assert(conn->edge_.on_circuit);
  vek_assert(base->type == CONN_TYPE_AP);
  vek_assert(base->state == AP_CONN_STATE_CIRCUIT_WAIT);
  vek_assert(conn->socks_request);
  return TO_ORIGIN_CIRCUIT(conn->edge_.on_circuit);
}

// Gives CONN a stream id on CIRC, or fails it and the circuit's use for
// new streams.
bool take_stream_id(entry_connection_t *conn, origin_circuit_t *circ) {
  // Id 0 means that none was free. The stream is then closed and the circuit takes no new streams,
  // while those already on it go on.
  conn->edge_.stream_id = get_unique_stream_id_by_circ(circ);
  if (conn->edge_.stream_id)
    return true;
  connection_mark_unattached_ap(conn, END_STREAM_REASON_INTERNAL);
  mark_circuit_unusable_for_new_conns(circ);
  return false;
}

// Sends the input queued before CONNECTED (and the data kept from an
// earlier attempt) when the circuit allows it.
void send_optimistic_data(entry_connection_t *conn, origin_circuit_t *circ) {
  connection_t *base = ENTRY_TO_CONN(conn);
  const size_t queued = connection_get_inbuf_len(base);
  const size_t kept = conn->sending_optimistic_data
                          ? buf_datalen(conn->sending_optimistic_data)
                          : 0;
  // A kept buffer counts even if it is empty. The stream must also have been allowed optimistic
  // data and its circuit must be open and of a fitting purpose; otherwise the input stays queued.
  if (!(queued || conn->sending_optimistic_data) ||
      circ->base_.state != CIRCUIT_STATE_OPEN ||
      !circuit_purpose_allows_optimistic_data(circ->base_.purpose) ||
      !conn->optimistic_data_allowed)
    return;
  log_info(LD_APP, "Sending up to %ld + %ld bytes of queued-up data",
           long(queued), long(kept));
  // A failure marks the stream for close here and is not passed on, so
  // connection_ap_handshake_send_begin still returns 0.
  if (connection_edge_package_raw_inbuf(&conn->edge_, 1, nullptr) < 0)
    connection_mark_for_close(base);
}

}  // namespace

bool circuit_purpose_allows_optimistic_data(uint8_t purpose) {
  return purpose == CIRCUIT_PURPOSE_C_GENERAL ||
         purpose == CIRCUIT_PURPOSE_C_REND_ACTIVE ||
         purpose == CIRCUIT_PURPOSE_C_HSDIR_FETCH ||
         purpose == CIRCUIT_PURPOSE_S_HSDIR_UPLOAD;
}

// Returns an id that no live or half-closed stream of CIRC uses, or 0 when there is none. The
// search goes on from the last id given out, so a freed id is not reused at once.
uint16_t get_unique_stream_id_by_circ(origin_circuit_t *circ) {
  uint16_t id = 0;
  for (uint32_t tried = 0;; ++tried) {
    // 65536 draws visit each 16-bit value once, so giving up here proves that no id is free.
    if (tried == (1u << 16)) {
      log_warn(LD_APP, "No unused stream IDs. Failing.");
      id = 0;
      break;
    }
    // The counter wraps: after 65535 the next draw is 0, which is skipped because it stands for
    // "no id", and then 1.
    id = circ->next_stream_id++;
    if (id != 0 && !stream_id_in_use(circ, id))
      break;
  }
  // The legs of a conflux set share their streams, so the advanced counter is passed on to them.
  // Without this another leg could give out the same id.
  if (circ->base_.conflux)
    conflux_sync_circ_fields(circ->base_.conflux, circ);
  return id;
}

// Works out the BEGIN flags from the listener's families and the exit's policy. With both families
// allowed and an exit that may take IPv6, the result is IPV6_OK, plus IPV6_PREFERRED if the
// listener prefers it. With IPv6 alone it is IPV4_NOT_OK and IPV6_OK.
uint32_t connection_ap_get_begincell_flags(const entry_connection_t *conn) {
  const circuit_t *circ = conn->edge_.on_circuit;
  const entry_port_cfg_t &cfg = conn->entry_cfg;
  if (conn->use_begindir || !circ ||
      (circ->purpose != CIRCUIT_PURPOSE_C_GENERAL &&
       circ->purpose != CIRCUIT_PURPOSE_CONFLUX_LINKED))
    return 0;
  // IPv4 alone is what a BEGIN without flags means, so the exit need not be looked up.
  if (cfg.ipv4_traffic && !cfg.ipv6_traffic)
    return 0;
  const crypt_path_t *hop = conn->edge_.cpath_layer;
  if (!hop || !hop->extend_info)
    return 0;
  uint32_t flags = 0;
  if (!cfg.ipv4_traffic)
    flags |= BEGIN_FLAG_IPV4_NOT_OK;
  const node_t *exit = node_get_by_id(hop->extend_info->identity_digest);
  // The null address stands for an IPv6 address not known yet. Only a definite rejection withholds
  // the flag; a policy that merely makes rejection likely still lets the exit try.
  if (cfg.ipv6_traffic && exit) {
    vek_addr_t any6;
    vek_addr_make_null(&any6, AF_INET6);
    if (compare_vek_addr_to_node_policy(&any6, conn->socks_request->port,
                                        exit) != POLICY_REJECTED)
      flags |= BEGIN_FLAG_IPV6_OK;
  }
  // The preference matters only if both families are open. With IPV4_NOT_OK also set the
  // comparison fails and the flag is left out.
  if (flags == BEGIN_FLAG_IPV6_OK && cfg.prefer_ipv6)
    flags |= BEGIN_FLAG_IPV6_PREFERRED;
  // This is reached when the listener allows no IPv4 and the exit is unknown, its policy rejects
  // IPv6, or IPv6 is off too. The BEGIN is still sent.
  if (flags == BEGIN_FLAG_IPV4_NOT_OK) {
    log_warn(LD_EDGE,
             "I'm about to ask a node for a connection that I am telling it "
             "to fulfil with neither IPv4 nor IPv6. That's not going to "
             "work. Did you perhaps ask for an IPv6 address on an IPv4Only "
             "port, or vice versa?");
  }
  return flags;
}

// Sends BEGIN or BEGIN_DIR and moves the stream to CONNECT_WAIT. Returns 0 once the cell is handed
// over, and -1 if no id is free or the cell cannot be sent.
int connection_ap_handshake_send_begin(entry_connection_t *conn) {
  edge_connection_t *edge = &conn->edge_;
  connection_t *base = ENTRY_TO_CONN(conn);
  origin_circuit_t *circ = circuit_of_waiting_stream(conn);
  vek_assert(conn->socks_request->command == SOCKS_COMMAND_CONNECT);

  if (!take_stream_id(conn, circ))
    return -1;
  const uint32_t flags = connection_ap_get_begincell_flags(conn);

  // The exit learns the destination only on circuits that exit to it.
  const uint8_t purpose = circ->base_.purpose;
  // On other circuits, such as those to an onion service, the body has an empty address: ":80"
  // instead of "example.com:80".
  const bool names_address = purpose == CIRCUIT_PURPOSE_C_GENERAL ||
                             purpose == CIRCUIT_PURPOSE_CONTROLLER ||
                             purpose == CIRCUIT_PURPOSE_CONFLUX_LINKED;
  char payload[RELAY_MSG_MAX_BODY_V0];
  // The room depends on the circuit and hop, and may be smaller than the buffer. Formatting is
  // held to it so that the cell can carry the body.
  const size_t room = std::min(
      sizeof(payload),
      circuit_max_relay_payload(&circ->base_, edge->cpath_layer,
                                RELAY_COMMAND_BEGIN));
  vek_snprintf(payload, room, "%s:%d",
               names_address ? conn->socks_request->address : "",
               int(conn->socks_request->port));
  size_t payload_len = strlen(payload) + 1;
  // The flags follow the NUL in network order: "example.com:80" takes 15 bytes with its NUL, and
  // 19 with flags. The text was cut to fit the room, so the subtraction cannot wrap. If 4 bytes
  // are not left, the flags are dropped.
  if (flags && room - payload_len >= 4) {
    const uint32_t flags_net = htonl(flags);
    memcpy(payload + payload_len, &flags_net, 4);
    payload_len += 4;
  }

  log_info(LD_APP, "Sending relay cell %d on circ %u to begin stream %d.",
           conn->use_begindir ? 1 : 0, unsigned(circ->base_.n_circ_id),
           int(edge->stream_id));

  uint8_t command = RELAY_COMMAND_BEGIN;
  if (conn->use_begindir) {
    // The directory side decides on its own circuit whether it needed an
    // anonymous one.
    if (BUG(!base->linked_conn || base->linked_conn->type != CONN_TYPE_DIR))
      return -1;
    command = RELAY_COMMAND_BEGIN_DIR;
    // BEGIN_DIR has no body: the relay at the end is itself the destination.
    payload_len = 0;
  } else {
    assert_circ_anonymity_ok(circ, get_options());
  }
  if (relay_send_command_from_edge(edge->stream_id, &circ->base_, command,
                                   payload_len ? payload : nullptr,
                                   payload_len, edge->cpath_layer) < 0)
    return -1;  // the circuit is closing

  // The windows must be set before send_optimistic_data, since each DATA cell packaged there takes
  // one off package_window.
  edge->package_window = STREAMWINDOW_START;
  edge->deliver_window = STREAMWINDOW_START;
  base->state = AP_CONN_STATE_CONNECT_WAIT;
  log_info(LD_APP, "Address/port sent, ap socket %d, n_circ_id %u", base->s,
           unsigned(circ->base_.n_circ_id));
  control_event_stream_status(conn, STREAM_EVENT_SENT_CONNECT, 0);
  send_optimistic_data(conn, circ);
  return 0;
}

// Sends RESOLVE for a name or a reverse lookup and moves the stream to RESOLVE_WAIT. Unlike BEGIN
// it sets no windows, as no DATA follows.
int connection_ap_handshake_send_resolve(entry_connection_t *conn) {
  edge_connection_t *edge = &conn->edge_;
  connection_t *base = ENTRY_TO_CONN(conn);
  origin_circuit_t *circ = circuit_of_waiting_stream(conn);
  const uint8_t command = conn->socks_request->command;
  vek_assert(command == SOCKS_COMMAND_RESOLVE ||
             command == SOCKS_COMMAND_RESOLVE_PTR);
  vek_assert(circ->base_.purpose == CIRCUIT_PURPOSE_C_GENERAL ||
             circ->base_.purpose == CIRCUIT_PURPOSE_CONFLUX_LINKED);

  if (!take_stream_id(conn, circ))
    return -1;

  const char *address = conn->socks_request->address;
  char ptr_name[REVERSE_LOOKUP_NAME_BUF_LEN];
  const char *body = address;
  if (command == SOCKS_COMMAND_RESOLVE_PTR) {
    vek_addr_t addr;
    // A result of zero is refused as well as a negative one: the text must give an actual address.
    if (vek_addr_parse_PTR_name(&addr, address, AF_UNSPEC, 1) <= 0) {
      log_warn(LD_APP, "Rejecting ill-formed reverse lookup of %s",
               safe_str_client_opts(nullptr, address));
      connection_mark_unattached_ap(conn, END_STREAM_REASON_INTERNAL);
      return -1;
    }
    if (vek_addr_to_PTR_name(ptr_name, sizeof(ptr_name), &addr) < 0) {
      log_warn(LD_BUG, "Couldn't generate reverse lookup hostname of %s",
               safe_str_client_opts(nullptr, address));
      connection_mark_unattached_ap(conn, END_STREAM_REASON_INTERNAL);
      return -1;
    }
    body = ptr_name;
  }

  log_debug(LD_APP, "Sending relay cell to begin stream %d.",
            int(edge->stream_id));
  if (relay_send_command_from_edge(edge->stream_id, &circ->base_,
                                   RELAY_COMMAND_RESOLVE, body,
                                   strlen(body) + 1, edge->cpath_layer) < 0)
    return -1;  // the circuit is closing

  if (!base->address)
    base->address = vek_strdup(fmt_addr(&base->addr));
  // The state changes only after the cell was accepted. From here connection_ap_expire_beginning
  // applies the retry cutoff instead of the limit for unattached streams.
  base->state = AP_CONN_STATE_RESOLVE_WAIT;
  log_info(LD_APP, "Address sent for resolve, ap socket %d, n_circ_id %u",
           base->s, unsigned(circ->base_.n_circ_id));
  control_event_stream_status(conn, STREAM_EVENT_SENT_RESOLVE, 0);
  return 0;
}
