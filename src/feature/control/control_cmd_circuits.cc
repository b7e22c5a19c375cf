// The commands that let a controller build and extend circuits, choose
// their purposes, attach, redirect and close streams, and post relay
// descriptors.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_query.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/reasons.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_cmd_args_st.h"
#include "feature/control/control_commands.h"
#include "feature/control/control_events.h"
#include "feature/control/control_proto.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerlist.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

namespace {

// The unmarked client stream with the decimal identifier ID, or null.
entry_connection_t *get_stream(const char *id) {
  int ok = 0;
  const uint64_t n = vek_parse_uint64(id, 10, 0, UINT64_MAX, &ok, nullptr);
  if (!ok)
    return nullptr;
  // The lookup is not limited to client streams, so the type has to be checked before the cast
  // below. A marked connection is already on its way out and counts as unknown.
  connection_t *conn = connection_get_by_global_id(n);
  if (!conn || conn->type != CONN_TYPE_AP || conn->marked_for_close)
    return nullptr;
  return TO_ENTRY_CONN(conn);
}

// The unmarked origin circuit with the decimal identifier ID, or null.
origin_circuit_t *get_circ(const char *id) {
  int ok = 0;
  // The upper bound protects the narrowing cast below: 4294967297 is refused here, whereas the
  // cast alone would turn it into 1 and pick another circuit.
  const unsigned long n = vek_parse_ulong(id, 10, 0, UINT32_MAX, &ok, nullptr);
  if (!ok)
    return nullptr;
  return circuit_get_by_global_id(uint32_t(n));
}

// The stream named by ARGS' positional argument IDX, or null after
// answering 552.
entry_connection_t *stream_arg(control_connection_t *conn,
                               const control_cmd_args_t *args, int idx) {
  const char *id = control_cmd_arg(args, idx);
  entry_connection_t *ap = get_stream(id);
  // On null the reply has already been written, so a caller must return without answering again.
  // The same holds for circ_arg.
  if (!ap)
    control_printf_endreply(conn, 552, "Unknown stream \"%s\"", id);
  return ap;
}

// The circuit named by ARGS' positional argument IDX, or null after
// answering 552.
origin_circuit_t *circ_arg(control_connection_t *conn,
                           const control_cmd_args_t *args, int idx) {
  const char *id = control_cmd_arg(args, idx);
  origin_circuit_t *circ = get_circ(id);
  if (!circ)
    control_printf_endreply(conn, 552, "Unknown circuit \"%s\"", id);
  return circ;
}

// "general" or "controller" (any case, "purpose=" allowed in front), else
// CIRCUIT_PURPOSE_UNKNOWN_.
constexpr uint8_t CIRCUIT_PURPOSE_UNKNOWN_ = 255;
uint8_t circuit_purpose_from_string(const char *text) {
  // The prefix is skipped before the comparison, so "PURPOSE=Controller" and "controller" give the
  // same result.
  if (!strcasecmpstart(text, "purpose="))
    text += strlen("purpose=");
  if (!strcasecmp(text, "general"))
    return CIRCUIT_PURPOSE_C_GENERAL;
  if (!strcasecmp(text, "controller"))
    return CIRCUIT_PURPOSE_CONTROLLER;
  return CIRCUIT_PURPOSE_UNKNOWN_;
}

// EXTENDCIRCUIT's path from its first keyword (see the handler), or "" when
// it names none; *CONSUMED tells whether the first pair was the path.
std::string extendcircuit_path(const config_line_t *kwargs, bool *consumed) {
  *consumed = false;
  // Leaving *CONSUMED false here matters: the caller follows the first pair's next pointer when it
  // is true, and there is no first pair.
  if (!kwargs)
    return "";
  // A path without "=" is held as a key with an empty value, so "a,b" is the whole path.
  if (!*kwargs->value) {
    *consumed = true;
    return kwargs->key;
  }
  // A path that starts with "$" may itself contain "=", which splits it into key and value.
  // "$A=x,b" arrives as "$A" and "x,b" and is joined again.
  if (kwargs->key[0] == '$') {
    *consumed = true;
    return std::string(kwargs->key) + "=" + kwargs->value;
  }
  // Another kind of pair, such as PURPOSE=controller, is an option. It stays unconsumed so that
  // the handler still reads it.
  return "";
}

// The nodes of the comma-separated PATH (borrowed) into NODES; false with
// the 552 answered at the first name that cannot be used.
bool lookup_path_nodes(control_connection_t *conn, smartlist_t *names,
                       bool new_circuit, smartlist_t *nodes) {
  // The first hop of a new circuit is held to a different descriptor test than later hops. When an
  // existing circuit is extended, none of the nodes is a first hop, so the flag has no effect.
  // append_hops uses the same condition, and the two should stay in step, or a node accepted here
  // could give no extend information there.
  bool first = true;
  for (const char *name : smartlist_items<const char>(names)) {
    const node_t *node = node_get_by_nickname(name, 0);
    if (!node) {
      control_printf_endreply(conn, 552, "No such router \"%s\"", name);
      return false;
    }
    if (!node_has_preferred_descriptor(node, new_circuit && first)) {
      control_printf_endreply(conn, 552, "No descriptor for \"%s\"", name);
      return false;
    }
    // The list stores non-const pointers, hence the cast; append_hops reads the nodes back as
    // const.
    smartlist_add(nodes, const_cast<node_t *>(node));
    first = false;
  }
  return true;
}

// Appends NODES as hops of CIRC; false (CIRC closed, 551 answered) when a
// node gives no extend information.
bool append_hops(control_connection_t *conn, origin_circuit_t *circ,
                 smartlist_t *nodes, bool new_circuit) {
  bool first = true;
  for (const node_t *node : smartlist_items<const node_t>(nodes)) {
    // INFO belongs to this loop, which frees it after the hop has been appended.
    extend_info_t *info =
        extend_info_from_node(node, new_circuit && first, false);
    if (!info) {
      log_warn(LD_CONTROL,
               "controller tried to connect to a node that lacks a suitable "
               "descriptor, or which doesn't have any addresses that are "
               "allowed by the firewall configuration; circuit marked for "
               "closing.");
      // Hops from earlier passes are already on the circuit, so it is closed as a whole and not
      // rolled back. This applies to an existing circuit too: a failed extension costs the
      // controller that circuit.
      circuit_mark_for_close(&circ->base_, END_CIRC_REASON_CONNECTFAILED);
      control_write_endreply(conn, 551, "Couldn't start circuit");
      return false;
    }
    circuit_append_new_exit(circ, info);
    // A desired length of 1 leaves the flag as it was. From 2 on, the circuit can no longer count
    // as a one-hop tunnel.
    if (circ->build_state->desired_path_len > 1)
      circ->build_state->onehop_tunnel = 0;
    extend_info_free(info);
    first = false;
  }
  return true;
}

// Starts the new circuit CIRC, or sends the existing one's next handshake.
// False (CIRC closed, 551 answered) on failure.
bool start_or_extend(control_connection_t *conn, origin_circuit_t *circ,
                     bool new_circuit) {
  if (new_circuit) {
    // A failure comes back as a negated close reason, so an ERR of -3 closes the circuit with
    // reason 3. The handshake call further down is treated the same way.
    const int err = circuit_handle_first_hop(circ);
    if (err < 0) {
      circuit_mark_for_close(&circ->base_, -err);
      control_write_endreply(conn, 551, "Couldn't start circuit");
      return false;
    }
    return true;
  }
  // In any other state the circuit gets no handshake from here. Its new hops have already been
  // appended, and the caller still answers 250 EXTENDED.
  const uint8_t state = circ->base_.state;
  if (state != CIRCUIT_STATE_OPEN && state != CIRCUIT_STATE_GUARD_WAIT)
    return true;
  // The circuit has a hop again that is not set up, so it leaves its finished state before the
  // handshake is sent.
  circuit_set_state(&circ->base_, CIRCUIT_STATE_BUILDING);
  const int err = circuit_send_next_onion_skin(circ);
  if (err < 0) {
    log_info(LD_CONTROL,
             "send_next_onion_skin failed; circuit marked for closing.");
    circuit_mark_for_close(&circ->base_, -err);
    control_write_endreply(conn, 551, "Couldn't send onion skin");
    return false;
  }
  return true;
}

// EXTENDCIRCUIT's work once the circuit (null for a new one) and the path
// are known.
void extend_with_path(control_connection_t *conn, origin_circuit_t *circ,
                      const std::string &path, uint8_t purpose) {
  // NAMES owns the strings made by the split, while NODES borrows its nodes, which is why the
  // names alone are freed one by one. The branches below all run on to that cleanup, so an early
  // return would leak both lists.
  smartlist_t *names = smartlist_new();
  // "a, b,,c" gives the three names a, b and c. A path of nothing but commas gives none and ends
  // in the 512 reply.
  smartlist_split_string(names, path.c_str(), ",",
                         SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY, 0);
  smartlist_t *nodes = smartlist_new();
  // Recorded now because CIRC is assigned below for a new circuit, after which a null test could
  // no longer tell the two cases apart.
  const bool new_circuit = circ == nullptr;
  if (smartlist_len(names) == 0) {
    control_write_endreply(conn, 512, "No router names provided");
  } else if (lookup_path_nodes(conn, names, new_circuit, nodes)) {
    // The circuit is created after the names have been found, so a bad name leaves no half-made
    // circuit behind.
    if (new_circuit)
      circ = origin_circuit_init(purpose, 0);
    // Hops the controller picked are not ours to judge (path bias, guard
    // state).
    circ->any_hop_from_controller = 1;
    // Both steps answer and close the circuit themselves when they fail, so no else branch is
    // needed. The order is fixed: the first handshake needs the hops to be in place.
    if (append_hops(conn, circ, nodes, new_circuit) &&
        start_or_extend(conn, circ, new_circuit)) {
      control_printf_endreply(conn, 250, "EXTENDED %lu",
                              (unsigned long)circ->global_identifier);
      // An extended circuit was launched earlier and gets no second launch event. The reply is
      // written first, so the controller knows the identifier by the time this event mentions it.
      if (new_circuit)
        circuit_event_status(circ, CIRC_EVENT_LAUNCHED, 0);
    }
  }
  for (char *name : smartlist_items<char>(names))
    vek_free(name);
  smartlist_free(names);
  smartlist_free(nodes);
}

// ATTACHSTREAM's check of CIRC for exiting at HOP (0: the daemon's
// choice); false with the 551 answered.
bool circuit_accepts_stream(control_connection_t *conn, origin_circuit_t *circ,
                            int hop) {
  if (circ->base_.state != CIRCUIT_STATE_OPEN) {
    control_write_endreply(conn, 551,
                           "Can't attach stream to non-open origin circuit");
    return false;
  }
  // Both tests keep the first hop from being the exit. A one-hop circuit is refused whatever HOP
  // says, and hop 1 is refused even on a circuit of three hops.
  if (circuit_get_cpath_len(circ) < 2 || hop == 1) {
    control_write_endreply(conn, 551,
                           "Can't attach stream to this one-hop circuit.");
    return false;
  }
  // Either sign is enough: the purpose, or a nonce that is still pending.
  if (circ->base_.purpose == CIRCUIT_PURPOSE_CONFLUX_UNLINKED ||
      circ->base_.conflux_pending_nonce) {
    control_write_endreply(
        conn, 551, "Can't attach stream to an unlinked conflux circuit.");
    return false;
  }
  // HOP counts from 1, so a three-hop circuit accepts 3 and refuses 4, while 0 skips the test. The
  // handler relies on this bound when it fetches the hop.
  if (hop > 0 && circuit_get_cpath_len(circ) < hop) {
    control_printf_endreply(conn, 551, "Circuit doesn't have %d hops.", hop);
    return false;
  }
  return true;
}

// A stream waiting for a connect or resolve answer goes back to waiting
// for the controller: its exit is told it timed out, and it may be sent
// again.
void detach_stream_for_controller(entry_connection_t *ap) {
  edge_connection_t *edge = &ap->edge_;
  // The end goes out while the stream is still on its circuit; once detached, it would have no
  // path to the exit.
  connection_edge_end(edge, END_STREAM_REASON_TIMEOUT);
  // Both fields describe the attempt that has just been ended. They are cleared so that the stream
  // can be attached again and later end with a reason of its own.
  edge->edge_has_sent_end = 0;
  edge->end_reason = 0;
  // The stream may have no circuit at this point, in which case just its state changes.
  if (circuit_t *circ = circuit_get_by_edge_conn(edge))
    circuit_detach_stream(circ, edge);
  edge->base_.state = AP_CONN_STATE_CONTROLLER_WAIT;
}

// Parses ATTACHSTREAM's HOP value into *HOP; false with the 552 answered.
bool parse_hop(control_connection_t *conn, const control_cmd_args_t *args,
               int *hop) {
  *hop = 0;
  const char *value = control_cmd_keyword(args, "HOP");
  if (!value)
    return true;
  // The INT_MAX bound keeps the cast to int from losing bits. *HOP is written even when parsing
  // fails, so a caller must not use it after false.
  int ok = 0;
  *hop = int(vek_parse_long(value, 10, 0, INT_MAX, &ok, nullptr));
  if (!ok) {
    control_printf_endreply(conn, 552, "Bad value hop=%s", value);
    return false;
  }
  return true;
}

}  // namespace

int handle_control_extendcircuit(control_connection_t *conn,
                                 const control_cmd_args_t *args) {
  const char *circ_id = control_cmd_arg(args, 0);
  bool path_consumed = false;
  const std::string path = extendcircuit_path(args->kwargs, &path_consumed);
  // When the first pair was the path, the options start at the second: for "$A=x" followed by
  // PURPOSE=controller, REST points at PURPOSE.
  const config_line_t *rest = path_consumed ? args->kwargs->next : args->kwargs;
  uint8_t purpose = CIRCUIT_PURPOSE_C_GENERAL;
  const char *name = nullptr;
  // The first PURPOSE wins, and other keywords are passed over without an error.
  for (const config_line_t *line = rest; line; line = line->next) {
    if (!name && !strcasecmp(line->key, "PURPOSE"))
      name = line->value;
  }
  // An unknown purpose is refused before a circuit is launched or extended.
  if (name) {
    purpose = circuit_purpose_from_string(name);
    if (purpose == CIRCUIT_PURPOSE_UNKNOWN_) {
      control_printf_endreply(conn, 552, "Unknown purpose \"%s\"", name);
      return 0;
    }
  }
  // Just the exact text "0" asks for a new circuit; "00" is looked up as an identifier.
  const bool zero = !strcmp(circ_id, "0");
  // With no path given, circuit_launch is left to find the relays, and the work of
  // extend_with_path is skipped.
  if (zero && path.empty()) {
    origin_circuit_t *circ = circuit_launch(purpose, LAUNCH_NEED_CAPACITY);
    if (!circ)
      control_write_endreply(conn, 551, "Couldn't start circuit");
    else
      control_printf_endreply(conn, 250, "EXTENDED %lu",
                              (unsigned long)circ->global_identifier);
    return 0;
  }
  origin_circuit_t *circ = nullptr;
  // The circuit is looked up before the path is tested, so an unknown circuit gets the 552 even if
  // the path is missing as well.
  if (!zero) {
    circ = circ_arg(conn, args, 0);
    if (!circ)
      return 0;
    if (path.empty()) {
      control_write_endreply(conn, 512, "syntax error: path required.");
      return 0;
    }
  }
  // PURPOSE takes effect for a new circuit. When CIRC is set, the callee does not read it, and the
  // circuit keeps the purpose it has.
  extend_with_path(conn, circ, path, purpose);
  return 0;
}

int handle_control_setcircuitpurpose(control_connection_t *conn,
                                     const control_cmd_args_t *args) {
  origin_circuit_t *circ = circ_arg(conn, args, 0);
  if (!circ)
    return 0;
  const char *name = control_cmd_keyword(args, "PURPOSE");
  if (!name) {
    control_write_endreply(conn, 552, "No purpose given");
    return 0;
  }
  // Both arguments are checked before the change, so a refused command leaves the circuit as it
  // was.
  const uint8_t purpose = circuit_purpose_from_string(name);
  if (purpose == CIRCUIT_PURPOSE_UNKNOWN_) {
    control_printf_endreply(conn, 552, "Unknown purpose \"%s\"", name);
    return 0;
  }
  circuit_change_purpose(&circ->base_, purpose);
  send_control_done(conn);
  return 0;
}

int handle_control_setrouterpurpose(control_connection_t *conn,
                                    const control_cmd_args_t *args) {
  // Uppercasing is done on a copy because the command word is borrowed. The cast to unsigned char
  // is needed since toupper is undefined for negative values other than EOF.
  std::string name = args->command;
  for (char &c : name)
    c = char(toupper(static_cast<unsigned char>(c)));
  control_printf_endreply(conn, 511, "%s is obsolete.", name.c_str());
  return 0;
}

int handle_control_attachstream(control_connection_t *conn,
                                const control_cmd_args_t *args) {
  entry_connection_t *ap = stream_arg(conn, args, 0);
  if (!ap)
    return 0;
  // CIRC stays null when the argument is "0", which leaves the choice of circuit to the daemon.
  // HOP is then not read either, since it counts the hops of a named circuit.
  origin_circuit_t *circ = nullptr;
  if (strcmp(control_cmd_arg(args, 1), "0") != 0) {
    circ = circ_arg(conn, args, 1);
    if (!circ)
      return 0;
  }
  int hop = 0;
  if (circ && !parse_hop(conn, args, &hop))
    return 0;
  // Read once, before the detaching below changes it. A stream in another state is refused without
  // being touched.
  const uint8_t state = ENTRY_TO_CONN(ap)->state;
  if (state != AP_CONN_STATE_CONTROLLER_WAIT &&
      state != AP_CONN_STATE_CONNECT_WAIT &&
      state != AP_CONN_STATE_RESOLVE_WAIT) {
    control_write_endreply(conn, 555,
                           "Connection is not managed by "
                           "controller.");
    return 0;
  }
  // This comes before the circuit is checked, so a refusal below leaves the stream off its old
  // circuit and waiting for the controller.
  if (state != AP_CONN_STATE_CONTROLLER_WAIT)
    detach_stream_for_controller(ap);
  if (circ && !circuit_accepts_stream(conn, circ, hop))
    return 0;
  // A positive HOP implies a circuit, because it is parsed for a named circuit alone, and its
  // upper bound has just been checked. For 0, the null CPATH leaves the hop open.
  crypt_path_t *cpath = hop > 0 ? circuit_get_cpath_hop(circ, hop) : nullptr;
  if (connection_ap_handshake_rewrite_and_attach(ap, circ, cpath) < 0)
    control_write_endreply(conn, 551, "Unable to attach stream");
  else
    send_control_done(conn);
  return 0;
}

int handle_control_postdescriptor(control_connection_t *conn,
                                  const control_cmd_args_t *args) {
  uint8_t purpose = ROUTER_PURPOSE_GENERAL;
  int cache = 0;
  // A repeated keyword overrides the earlier one, so cache=yes followed by cache=no ends with 0.
  // Unknown keywords are skipped, while a bad value ends the command before the descriptor is
  // loaded.
  for (const config_line_t *line = args->kwargs; line; line = line->next) {
    if (!strcasecmp(line->key, "purpose")) {
      purpose = router_purpose_from_string(line->value);
      if (purpose == ROUTER_PURPOSE_UNKNOWN) {
        control_printf_endreply(conn, 552, "Unknown purpose \"%s\"",
                                line->value);
        return 0;
      }
    } else if (!strcasecmp(line->key, "cache")) {
      if (!strcasecmp(line->value, "no")) {
        cache = 0;
      } else if (!strcasecmp(line->value, "yes")) {
        cache = 1;
      } else {
        control_printf_endreply(conn, 552, "Unknown cache request \"%s\"",
                                line->value);
        return 0;
      }
    }
  }
  const char *msg = nullptr;
  // The result selects the reply: 1 gives the plain success, 0 gives 251 for a descriptor that was
  // not added, and other values give 554. MSG may stay null, so both of the latter have a fixed
  // text to fall back on.
  const int r = router_load_single_router(args->cmddata, purpose, cache, &msg);
  if (r == 1)
    send_control_done(conn);
  else if (r == 0)
    control_write_endreply(conn, 251, msg ? msg : "Descriptor not added");
  else
    control_write_endreply(conn, 554, msg ? msg : "Could not parse descriptor");
  return 0;
}

int handle_control_redirectstream(control_connection_t *conn,
                                  const control_cmd_args_t *args) {
  // stream_arg is not used here because a stream without a SOCKS request is answered as unknown
  // too.
  entry_connection_t *ap = get_stream(control_cmd_arg(args, 0));
  if (!ap || !ap->socks_request) {
    control_printf_endreply(conn, 552, "Unknown stream \"%s\"",
                            control_cmd_arg(args, 0));
    return 0;
  }
  // Zero stands for "no port given". The parser accepts 1 to 65535, so a given port cannot be
  // mistaken for it. The port is parsed before the address is written, which keeps the request
  // unchanged when the port is bad.
  int port = 0;
  if (smartlist_len(args->args) > 2) {
    int ok = 0;
    port = int(
        vek_parse_long(control_cmd_arg(args, 2), 10, 1, 65535, &ok, nullptr));
    if (!ok) {
      control_printf_endreply(conn, 512, "Cannot parse port \"%s\"",
                              control_cmd_arg(args, 2));
      return 0;
    }
  }
  // A longer address is cut to what the request holds.
  const char *address = control_cmd_arg(args, 1);
  char *slot = ap->socks_request->address;
  // One byte is kept for the terminator, so a field of 256 bytes would take at most 255
  // characters.
  const size_t len =
      std::min(strlen(address), sizeof(ap->socks_request->address) - 1);
  memcpy(slot, address, len);
  slot[len] = '\0';
  if (port)
    ap->socks_request->port = uint16_t(port);
  send_control_done(conn);
  return 0;
}

int handle_control_closestream(control_connection_t *conn,
                               const control_cmd_args_t *args) {
  entry_connection_t *ap = stream_arg(conn, args, 0);
  if (!ap)
    return 0;
  // A reason outside 0 to 255 is refused before the stream is marked, so it stays open.
  int ok = 0;
  const int reason =
      int(vek_parse_long(control_cmd_arg(args, 1), 10, 0, 255, &ok, nullptr));
  if (!ok) {
    control_printf_endreply(conn, 552, "Unrecognized reason \"%s\"",
                            control_cmd_arg(args, 1));
    return 0;
  }
  connection_mark_unattached_ap(ap, reason);
  send_control_done(conn);
  return 0;
}

int handle_control_closecircuit(control_connection_t *conn,
                                const control_cmd_args_t *args) {
  origin_circuit_t *circ = circ_arg(conn, args, 0);
  if (!circ)
    return 0;
  // Without the flag the circuit is closed whatever it carries; with it, a circuit that has
  // streams is kept. The reply is the same either way, so it does not tell the controller whether
  // the circuit was closed.
  if (!control_cmd_has_flag(args, "IfUnused") || !circ->p_streams)
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_REQUESTED);
  send_control_done(conn);
  return 0;
}
