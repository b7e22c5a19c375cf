// Requests that open exit streams: BEGIN and BEGIN_DIR (checked, then
// resolved and connected, or tunnelled to the directory server) and
// RESOLVE (a lookup only), with the END that refuses a request before it
// has a stream.
#include <cstring>
#include <memory>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/or/be_fields.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/connection_exit_internal.h"
#include "core/or/channel/connection_or.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/dos/dos.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_not_open.h"
#include "feature/client/circpathbias.h"
#include "feature/dircache/dirserv.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_service.h"
#include "feature/relay/dns.h"
#include "feature/relay/routermode.h"
#include "feature/stats/rephist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

// Both the package and the deliver window of a new exit stream start at this value.
constexpr int STREAM_WINDOW_START = 500;

// Frees the parsed address on whichever return path connection_exit_begin_conn takes. Code that
// hands the address to someone else must null the field first, or it would be freed twice.
struct begin_cell_holder {
  begin_cell_t cell{};
  ~begin_cell_holder() { begin_cell_clear(&cell); }
};

// Frees an exit connection that never reached the connection array.
void free_unattached(edge_connection_t *conn) {
  connection_t *base = &conn->base_;
  connection_free(base);
}

// Whether the peer that sent a BEGIN on OR_CIRC may open a stream here;
// otherwise the refusal END is sent. Only BEGIN is checked.
bool begin_peer_allowed(or_circuit_t *or_circ, uint16_t stream_id) {
  channel_t *chan = or_circ->p_chan;
  if (!chan)
    return true;
  // A client channel is refused whatever the options say. Another peer passes if its digest
  // belongs to a known relay, or if the options do not ask for unknown peers to be refused.
  const bool client = channel_is_client(chan);
  if (!client && (connection_or_digest_is_known_relay(chan->identity_digest) ||
                  !should_refuse_unknown_exits(get_options())))
    return true;
  log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
         "Attempt by %s to open a stream %s. Closing.",
         channel_describe_peer(chan),
         client ? "on first hop of circuit" : "from unknown relay");
  exit_send_end_for_stream_id(stream_id, &or_circ->base_,
                              client ? END_STREAM_REASON_VEKPROTOCOL
                                     : END_STREAM_REASON_MISC,
                              nullptr);
  return false;
}

// A BEGIN_DIR is served only by a directory server, on a plain relayed
// circuit (OR_CIRC; null for an onion service's circuit CIRC) outside any
// multipath set, within the DoS limits. 0 to go on; 1 when refused (END
// sent toward LAYER_HINT); -5 when the circuit must close.
int check_begindir(circuit_t *circ, or_circuit_t *or_circ, uint16_t stream_id,
                   crypt_path_t *layer_hint) {
  const bool in_set = circ->conflux || circ->conflux_pending_nonce;
  // The null test comes first because the DoS calls below need an or_circuit_t. Requests turned
  // away here are not counted by dos_begindir_new_request.
  if (!or_circ || !directory_permits_begindir_requests(get_options()) ||
      in_set || circ->purpose != CIRCUIT_PURPOSE_OR_RELAY) {
    exit_send_end_for_stream_id(stream_id, circ,
                                END_STREAM_REASON_NOTDIRECTORY, layer_hint);
    return 1;
  }
  const int defense = dos_begindir_new_request(or_circ);
  if (defense == DOS_STREAM_DEFENSE_CLOSE_CIRCUIT)
    return -END_CIRC_REASON_RESOURCELIMIT;
  if (defense != DOS_STREAM_DEFENSE_NONE ||
      dos_begindir_should_refuse(or_circ)) {
    // No layer hint is needed: or_circ is known to be non-null here, and the caller passes a hint
    // only for origin circuits.
    exit_send_end_for_stream_id(stream_id, circ, END_STREAM_REASON_MISC,
                                nullptr);
    return 1;
  }
  return 0;
}

// The address text of a tunnelled directory stream: the previous hop's
// real address when known.
char *begindir_address(const or_circuit_t *or_circ) {
  vek_addr_t addr;
  if (or_circ->p_chan && channel_get_addr_if_possible(or_circ->p_chan, &addr))
    return vek_addr_to_str_dup(&addr);
  // The stream must have some address text, since connection_exit_connect_dir duplicates it, so
  // loopback stands in when the peer's address is unknown.
  return vek_strdup("127.0.0.1");
}

// The connection starts with no circuit, no address and no place in the connection array, so until
// it is attached an error path can drop it with free_unattached. The state is only a starting
// value that later steps replace.
edge_connection_t *new_exit_conn(const circuit_t *circ, const relay_msg_t *msg,
                                 uint8_t purpose, uint16_t port) {
  edge_connection_t *conn = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
  conn->base_.purpose = purpose;
  conn->base_.port = port;
  conn->base_.state = EXIT_CONN_STATE_RESOLVEFAILED;
  conn->stream_id = msg->stream_id;
  conn->dirreq_id = circ->dirreq_id;
  conn->package_window = STREAM_WINDOW_START;
  conn->deliver_window = STREAM_WINDOW_START;
  return conn;
}

// The PROXY line (HAProxy protocol, version 1) that tells a service's
// application which rendezvous circuit a stream came from: the circuit's
// global identifier hides in the source address and port.
void write_hs_proxy_header(edge_connection_t *conn,
                           const origin_circuit_t *circ) {
  const uint32_t gid = circ ? circ->global_identifier : 0;
  // With identifier 0x00012345, high is 1 and low is 0x2345, so the source address becomes
  // fc00:dead:beef:4dad::1:2345 and the source port 9029. Without a circuit the address ends in
  // 0:0 and the port is 1.
  const unsigned high = gid >> 16, low = gid & 0xffff;
  const unsigned src_port = circ ? low : 1;
  const unsigned dst_port =
      conn->hs_ident ? conn->hs_ident->orig_virtual_port : 0;
  char *line = nullptr;
  vek_asprintf(&line, "PROXY TCP6 %s:%x:%x %s %u %u\r\n",
               "fc00:dead:beef:4dad:", high, low, "::1", src_port, dst_port);
  connection_write_to_buf(line, strlen(line), &conn->base_);
  vek_free(line);
}

// A BEGIN on the active rendezvous circuit CIRC of an onion service: the
// service maps the virtual port to its target and the stream connects
// there. 0, also when the stream is refused with END; -1 when the service
// wants the circuit closed.
int handle_hs_exit_conn(edge_connection_t *conn, origin_circuit_t *circ,
                        const relay_msg_t *msg) {
  log_debug(LD_REND,
            "Connecting the hidden service rendezvous circuit to the "
            "service destination.");
  // Placeholder text for logs; the real target comes from hs_service_set_conn_addr_port.
  conn->base_.address = vek_strdup("(rendezvous)");
  conn->base_.state = EXIT_CONN_STATE_CONNECTING;
  if (BUG(!circ->hs_ident)) {
    free_unattached(conn);
    return -1;
  }
  // Must be set before connection_exit_connect: connection_edge_is_rendezvous_stream tests this
  // field, and through it the stream skips the relay's exit policy and gets an empty CONNECTED.
  conn->hs_ident = hs_ident_edge_conn_new(&circ->hs_ident->identity_pk);
  crypt_path_t *last_hop = circ->cpath->prev;
  const int mapped = hs_service_set_conn_addr_port(circ, conn);
  if (mapped < 0) {
    log_info(LD_REND, "Didn't find rendezvous service at %s",
             conn->base_.address);
    // The client is told DONE, not that the lookup failed. The stream is not on the circuit's list
    // yet, so it can be freed directly.
    exit_send_end_for_stream_id(conn->stream_id, &circ->base_,
                                END_STREAM_REASON_DONE, last_hop);
    free_unattached(conn);
    // Only -2 asks for the circuit to be closed. For other failures the request still counts as
    // valid data on the circuit, just as a successful one does.
    if (mapped == -2)
      return -1;
    circuit_read_valid_data(circ, msg->length);
    return 0;
  }
  conn->cpath_layer = last_hop;
  conn->on_circuit = &circ->base_;
  // Tested before the stream is linked in, so the padding event fires only when the list goes from
  // empty to its first stream.
  if (!circ->p_streams)
    circpad_machine_event_circ_has_streams(circ);
  conn->next_stream = circ->p_streams;
  circ->p_streams = conn;
  hs_inc_rdv_stream_counter(circ);
  // The header is queued before connecting so that it precedes whatever the client sends. It waits
  // in the buffer until the socket opens, when the connect code sees there is something to flush.
  if (hs_service_exports_circuit_id(&circ->hs_ident->identity_pk) ==
      HS_CIRCUIT_ID_PROTOCOL_HAPROXY)
    write_hs_proxy_header(conn, circ);
  // This may refuse or fail and free the stream, so conn must not be touched afterwards. The
  // result is 0 even then, because the stream's failure does not close the circuit.
  connection_exit_connect(conn);
  pathbias_mark_use_success(circ);
  circuit_read_valid_data(circ, msg->length);
  return 0;
}

// Resolves, then connects, the BEGIN stream CONN of OR_CIRC.
int start_exit_stream(edge_connection_t *conn, or_circuit_t *or_circ) {
  log_debug(LD_EDGE, "about to start the dns_resolve().");
  const int defense = dos_stream_new_request(or_circ);
  if (defense == DOS_STREAM_DEFENSE_CLOSE_CIRCUIT) {
    free_unattached(conn);
    return -END_CIRC_REASON_RESOURCELIMIT;
  }
  // Copied out now because dns_resolve may free conn, and the END for a failed lookup still needs
  // both values.
  const uint16_t stream_id = conn->stream_id;
  circuit_t *circ = conn->on_circuit;
  if (defense != DOS_STREAM_DEFENSE_NONE) {
    exit_send_end_for_stream_id(stream_id, circ, END_STREAM_REASON_MISC,
                                nullptr);
    free_unattached(conn);
    return 0;
  }
  // 1 means the address is already known and the stream can connect at once. -1 and -2 are
  // failures, answered with END. Other results need nothing more here.
  switch (dns_resolve(conn)) {
    case 1:
      log_debug(LD_EDGE, "about to call connection_exit_connect().");
      connection_exit_connect(conn);
      break;
    case -1:
    case -2:
      // The resolver freed CONN.
      exit_send_end_for_stream_id(stream_id, circ,
                                  END_STREAM_REASON_RESOLVEFAILED, nullptr);
      break;
    // The stream stays with the resolver, so it must be neither freed nor connected here.
    default:
      break;
  }
  return 0;
}

}  // namespace

void begin_cell_clear(begin_cell_t *bcell) {
  vek_free(bcell->address);
  bcell->address = nullptr;
}

// The result is reset before anything else, so on failure the address is null and clearing the
// cell again does no harm. The END reason is written only on failure paths and for BEGIN, never
// for BEGIN_DIR.
int begin_cell_parse(const relay_msg_t *msg, begin_cell_t *bcell,
                     uint8_t *end_reason_out) {
  *bcell = begin_cell_t{};
  bcell->stream_id = msg->stream_id;
  // BEGIN_DIR carries no target: address stays null, port and flags stay 0, and the body is not
  // looked at.
  if (msg->command == RELAY_COMMAND_BEGIN_DIR) {
    bcell->is_begindir = true;
    return 0;
  }
  if (msg->command != RELAY_COMMAND_BEGIN) {
    log_warn(LD_BUG, "Got an unexpected command %u", unsigned(msg->command));
    *end_reason_out = END_STREAM_REASON_INTERNAL;
    return -2;
  }
  const int severity = get_protocol_warning_severity_level();
  *end_reason_out = END_STREAM_REASON_VEKPROTOCOL;
  // The search is bounded by the message length. Finding the terminator first is what lets the
  // body be read as a C string below.
  const auto *nul =
      static_cast<const uint8_t *>(memchr(msg->body, 0, msg->length));
  if (!nul) {
    log_fn(severity, LD_PROTOCOL, "Relay begin cell has no \\0. Closing.");
    return -1;
  }
  // The host may be empty: a client names only the virtual port of an
  // onion service (the caller refuses it on other circuits).
  if (vek_addr_port_split(severity, reinterpret_cast<const char *>(msg->body),
                          &bcell->address, &bcell->port) < 0) {
    log_fn(severity, LD_PROTOCOL,
           "Unable to parse addr:port in relay begin cell. Closing.");
    begin_cell_clear(bcell);
    return -1;
  }
  // A missing port and an explicit 0 are refused alike. The address was already allocated by the
  // split, so it is released here.
  if (bcell->port == 0) {
    log_fn(severity, LD_PROTOCOL,
           "Missing port in relay begin cell. Closing.");
    begin_cell_clear(bcell);
    return -1;
  }
  // The flags are an optional big-endian word after the terminator. For "example.com:80" the zero
  // byte is at index 14, so a 19-byte body leaves 19 - 14 - 1 = 4 bytes and flags are read; a
  // shorter one leaves them 0.
  const size_t after_nul = msg->length - size_t(nul - msg->body) - 1;
  if (after_nul >= 4)
    bcell->flags = get_u32_be(nul + 1);
  return 0;
}

int exit_send_end_for_stream_id(uint16_t stream_id, circuit_t *circ,
                                uint8_t reason, crypt_path_t *layer_hint) {
  // On circuits whose purpose is in the client range the real reason is replaced by MISC, so the
  // far end does not learn why the stream was refused.
  const bool client_side = circ->purpose >= CIRCUIT_PURPOSE_C_GENERAL &&
                           circ->purpose <= CIRCUIT_PURPOSE_C_CIRCUIT_PADDING;
  const char body = char(client_side ? END_STREAM_REASON_MISC : reason);
  return relay_send_command_from_edge(stream_id, circ, RELAY_COMMAND_END,
                                      &body, 1, layer_hint);
}

// Returns 0 whenever the circuit may stay, including after a refusal that was answered with END,
// and a negative value when the caller must close the circuit.
int connection_exit_begin_conn(const relay_msg_t *msg, circuit_t *circ) {
  assert_circuit_ok(circ);
  // An origin circuit can only get here as an onion service's active rendezvous; the assertion
  // stops anything else. On a relay's circuit layer_hint stays null.
  const bool rendezvous = CIRCUIT_IS_ORIGIN(circ);
  vek_assert(!rendezvous || circ->purpose == CIRCUIT_PURPOSE_S_REND_ACTIVE);
  crypt_path_t *layer_hint =
      rendezvous ? TO_ORIGIN_CIRCUIT(circ)->cpath->prev : nullptr;
  const or_options_t *options = get_options();
  if (!rendezvous && !server_mode(options)) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Relay begin cell at non-server. Closing.");
    exit_send_end_for_stream_id(msg->stream_id, circ,
                                END_STREAM_REASON_EXITPOLICY, nullptr);
    return 0;
  }
  begin_cell_holder bcell;
  uint8_t end_reason = 0;
  // Both parse failures, malformed and unexpected command, are answered with the reason the parser
  // chose.
  if (begin_cell_parse(msg, &bcell.cell, &end_reason) < 0) {
    exit_send_end_for_stream_id(msg->stream_id, circ, end_reason,
                                layer_hint);
    return 0;
  }
  // Off a rendezvous circuit an empty host names nothing to connect to.
  if (!rendezvous && !bcell.cell.is_begindir && !*bcell.cell.address) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Unable to parse addr:port in relay begin cell. Closing.");
    exit_send_end_for_stream_id(msg->stream_id, circ,
                                END_STREAM_REASON_VEKPROTOCOL, layer_hint);
    return 0;
  }
  or_circuit_t *or_circ = rendezvous ? nullptr : TO_OR_CIRCUIT(circ);
  // BEGIN_DIR skips the peer check and has its own in check_begindir; rendezvous circuits have no
  // previous-hop peer to judge.
  if (!bcell.cell.is_begindir && or_circ &&
      !begin_peer_allowed(or_circ, msg->stream_id))
    return 0;
  uint16_t port = bcell.cell.port;
  if (bcell.cell.is_begindir) {
    // A positive result means END has already been sent and the circuit stays, so it becomes 0. A
    // negative one is passed on to close the circuit.
    if (const int r = check_begindir(circ, or_circ, msg->stream_id,
                                     layer_hint))
      return r < 0 ? r : 0;
    // check_begindir has already refused a null or_circ. The string belongs to the holder until it
    // moves to the connection below.
    bcell.cell.address = begindir_address(or_circ);
    port = 1;
  }
  uint32_t flags = bcell.cell.flags;
  // Without IPv6 exits the preference bit is dropped, and a client that rules out IPv4 has no
  // usable address left. Flags 5 become 1 and go on; flags 7 become 3, still contain the
  // IPv4-not-OK bit and are refused.
  if (!options->IPv6Exit) {
    flags &= ~BEGIN_FLAG_IPV6_PREFERRED;
    if (flags & BEGIN_FLAG_IPV4_NOT_OK) {
      exit_send_end_for_stream_id(msg->stream_id, circ,
                                  END_STREAM_REASON_EXITPOLICY, layer_hint);
      return 0;
    }
  }
  log_debug(LD_EDGE, "Creating new exit connection.");
  edge_connection_t *conn =
      new_exit_conn(circ, msg, EXIT_PURPOSE_CONNECT, port);
  conn->begin_flags = flags;
  // The service picks the target itself, so the parsed host is left behind for the holder to free.
  // Leaving here also means the hibernation check below applies to relay circuits only.
  if (rendezvous)
    return handle_hs_exit_conn(conn, TO_ORIGIN_CIRCUIT(circ), msg);
  vek_strlower(bcell.cell.address);
  conn->base_.address = bcell.cell.address;
  // The connection now owns the string; nulling the field keeps the holder's destructor from
  // freeing it as well.
  bcell.cell.address = nullptr;
  if (we_are_hibernating()) {
    exit_send_end_for_stream_id(msg->stream_id, circ,
                                END_STREAM_REASON_HIBERNATING, nullptr);
    free_unattached(conn);
    return 0;
  }
  // Set before either path below: the directory path takes its circuit from this field, and
  // start_exit_stream sends its refusals there.
  conn->on_circuit = circ;
  if (bcell.cell.is_begindir) {
    vek_addr_t addr;
    // The previous hop's address goes on the stream so that connection_exit_connect_dir can copy
    // it to the directory connection.
    if (or_circ->p_chan &&
        channel_get_addr_if_possible(or_circ->p_chan, &addr))
      conn->base_.addr = addr;
    connection_exit_connect_dir(conn);
    return 0;
  }
  return start_exit_stream(conn, or_circ);
}

int connection_exit_begin_resolve(const relay_msg_t *msg,
                                  or_circuit_t *or_circ) {
  circuit_t *circ = &or_circ->base_;
  rep_hist_note_exit_stream(RELAY_COMMAND_RESOLVE);
  edge_connection_t *conn =
      new_exit_conn(circ, msg, EXIT_PURPOSE_RESOLVE, 0);
  const auto *body = reinterpret_cast<const char *>(msg->body);
  const void *nul = memchr(body, 0, msg->length);
  // A missing terminator is tolerated, unlike in BEGIN: the whole body is then taken as the name,
  // and the copy adds its own terminator.
  const size_t len =
      nul ? size_t(static_cast<const char *>(nul) - body) : msg->length;
  conn->base_.address = vek_strndup(body, len);
  conn->on_circuit = circ;
  const int defense = dos_stream_new_request(or_circ);
  if (defense == DOS_STREAM_DEFENSE_CLOSE_CIRCUIT) {
    free_unattached(conn);
    return -END_CIRC_REASON_RESOURCELIMIT;
  }
  if (defense != DOS_STREAM_DEFENSE_NONE) {
    // The refusal is a RESOLVED error rather than END. It is sent through the connection, so the
    // free has to come after it.
    dns_send_resolved_error_cell(conn, RESOLVED_TYPE_ERROR_TRANSIENT);
    free_unattached(conn);
    return 0;
  }
  // With 1 the lookup is finished and nothing else holds the stream, so it is freed here unless
  // already marked for close. The result is tested first because after a failure the resolver may
  // have freed conn, and its fields must not be read.
  if (dns_resolve(conn) == 1 && !conn->base_.marked_for_close)
    free_unattached(conn);
  return 0;
}
