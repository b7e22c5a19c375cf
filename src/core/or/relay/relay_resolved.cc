// RESOLVED at a client: the answers an exit found for a RESOLVE, handed to
// the application that asked.
#include <span>

#include "app/config/config.h"
#include "app/config/safelogging.h"
#include "core/mainloop/connection.h"
#include "core/or/be_fields.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/connection_edge_frontend.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_handle_internal.h"
#include "core/or/relay/relay_not_open.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/control/control_events.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/net/hostname.h"

namespace {

// The largest RESOLVED body.
constexpr size_t RESOLVED_BODY_MAX = 498;

// Parses one answer at the head of *BODY into ANSWERS (or *ERRCODE) and
// advances *BODY. False when it is malformed.
bool take_answer(std::span<const uint8_t> *body,
                 std::vector<address_ttl_t> *answers, int *errcode) {
  // An answer is a type byte, a length byte, the value and a four-byte TTL. An IPv4 answer
  // therefore takes 2 + 4 + 4 = 10 bytes.
  if (body->size() < 2)
    return false;
  const uint8_t type = (*body)[0];
  const size_t len = (*body)[1];
  // Must pass before the value or the TTL is read. The length comes from one byte, so it is at
  // most 255 and the sum cannot overflow.
  if (body->size() < 2 + len + 4)
    return false;
  const uint8_t *value = body->data() + 2;
  address_ttl_t answer{};
  answer.ttl = int(get_u32_be(value + len));
  *body = body->subspan(2 + len + 4);
  switch (type) {
    case RESOLVED_TYPE_HOSTNAME: {
      if (len == 0)
        return false;
      answer.hostname.assign(reinterpret_cast<const char *>(value), len);
      if (!string_is_valid_nonrfc_hostname(answer.hostname.c_str())) {
        log_fn(get_protocol_warning_severity_level(), LD_NET,
               "Invalid hostname %s in RESOLVED_TYPE_HOSTNAME",
               escaped_safe_str(answer.hostname.c_str()));
        return false;
      }
      break;
    }
    case RESOLVED_TYPE_IPV4:
      // The length byte comes from the sender, so it has to match the address size before a fixed
      // number of bytes is read from value.
      if (len != 4)
        return false;
      vek_addr_from_ipv4h(&answer.addr, get_u32_be(value));
      break;
    case RESOLVED_TYPE_IPV6:
      if (len != 16)
        return false;
      vek_addr_from_ipv6_bytes(&answer.addr, value);
      break;
    case RESOLVED_TYPE_ERROR_TRANSIENT:
    case RESOLVED_TYPE_ERROR:
      *errcode = type;
      // An error adds no answer but counts as well formed, so parsing goes on; if several errors
      // come, the last one stays in errcode.
      return true;
    default:
      // Unknown types are skipped by their stated length, and the answers after them are still
      // read.
      return true;
  }
  answers->push_back(std::move(answer));
  return true;
}

// An empty hostname marks an address answer. This holds because take_answer refuses a hostname of
// length zero.
bool is_address_answer(const address_ttl_t &answer) {
  return answer.hostname.empty();
}

// Drops internal address answers when the options say so. False when
// only such answers came.
bool drop_internal_answers(std::vector<address_ttl_t> *answers) {
  // An empty list passes, so a reply that carried only an error keeps its error code and is not
  // taken for one with only internal addresses.
  if (!get_options()->ClientDNSRejectInternalAddresses || answers->empty())
    return true;
  std::erase_if(*answers, [](const address_ttl_t &answer) {
    // Hostname answers are kept, so a reply with one hostname and one internal address still
    // succeeds, minus the address.
    if (!is_address_answer(answer) || !vek_addr_is_internal(&answer.addr, 0))
      return false;
    log_info(LD_APP, "Got a resolved cell with answer %s; dropping that answer.",
             safe_str_client_opts(nullptr, fmt_addr(&answer.addr)));
    return true;
  });
  return !answers->empty();
}

}  // namespace

int resolved_cell_parse(const relay_msg_t *msg,
                        std::vector<address_ttl_t> *answers,
                        int *errcode_out) {
  // Both outputs are reset first, so leftovers from an earlier call cannot mix with this result.
  answers->clear();
  *errcode_out = 0;
  if (msg->length > RESOLVED_BODY_MAX)
    return -1;
  std::span<const uint8_t> body(msg->body, msg->length);
  int errcode = 0;
  // Each successful take_answer consumes at least six bytes, so the loop ends; a full body of 498
  // bytes yields at most 83 answers.
  while (!body.empty()) {
    if (!take_answer(&body, answers, &errcode)) {
      // One malformed answer spoils the whole message: those already parsed are discarded too.
      answers->clear();
      return -1;
    }
  }
  // An error counts only when no usable answer came with it. One IPv4 answer plus an error gives
  // that answer and code 0.
  if (answers->empty())
    *errcode_out = errcode;
  return 0;
}

void connection_ap_handshake_socks_got_resolved_cell(
    entry_connection_t *conn, int error_code,
    const std::vector<address_ttl_t> &answers) {
  if (error_code) {
    // Holds for codes from resolved_cell_parse, since take_answer stores only these two types.
    vek_assert(error_code == RESOLVED_TYPE_ERROR_TRANSIENT ||
               error_code == RESOLVED_TYPE_ERROR);
    connection_ap_handshake_socks_resolved(conn, error_code, 0, nullptr, -1);
    return;
  }
  const address_ttl_t *name = nullptr, *ipv4 = nullptr, *ipv6 = nullptr;
  // The first usable answer of each kind wins, and an address counts only if the connection
  // accepts traffic of its family.
  for (const address_ttl_t &answer : answers) {
    const sa_family_t family = vek_addr_family(&answer.addr);
    if (!is_address_answer(answer)) {
      if (!name)
        name = &answer;
    } else if (family == AF_INET && conn->entry_cfg.ipv4_traffic && !ipv4) {
      ipv4 = &answer;
    } else if (family == AF_INET6 && conn->entry_cfg.ipv6_traffic && !ipv6) {
      ipv6 = &answer;
    }
  }
  // A reverse lookup is answered by a hostname alone; addresses in the reply are ignored, and
  // without a name the application gets an error.
  if (conn->socks_request->command == SOCKS_COMMAND_RESOLVE_PTR) {
    if (name)
      connection_ap_handshake_socks_resolved(
          conn, RESOLVED_TYPE_HOSTNAME, name->hostname.size(),
          reinterpret_cast<const uint8_t *>(name->hostname.data()), name->ttl);
    else
      connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_ERROR, 0,
                                             nullptr, -1);
    return;
  }
  // The preference only sets the order. With prefer_ipv6 set and just an IPv4 answer present, the
  // IPv4 one is used.
  const address_ttl_t *best = conn->entry_cfg.prefer_ipv6
                                  ? (ipv6 ? ipv6 : ipv4)
                                  : (ipv4 ? ipv4 : ipv6);
  if (!best) {
    connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_NOERROR, 0,
                                           nullptr, -1);
    return;
  }
  connection_ap_handshake_socks_resolved_addr(conn, &best->addr, best->ttl);
  connection_ap_remap_address(conn, fmt_addr(&best->addr),
                              REMAP_STREAM_SOURCE_EXIT);
}

int connection_edge_process_resolved_cell(edge_connection_t *edge,
                                          const relay_msg_t *msg) {
  entry_connection_t *conn = TO_ENTRY_CONN(&edge->base_);
  // A late or unexpected reply is ignored and the stream left as it is; returning 0 reports no
  // error to the caller.
  if (edge->base_.state != AP_CONN_STATE_RESOLVE_WAIT) {
    log_fn(get_protocol_warning_severity_level(), LD_APP,
           "Got a 'resolved' cell while not in state resolve_wait. "
           "Dropping.");
    return 0;
  }
  const uint8_t command = conn->socks_request->command;
  vek_assert(command == SOCKS_COMMAND_RESOLVE ||
             command == SOCKS_COMMAND_RESOLVE_PTR);
  std::vector<address_ttl_t> answers;
  int errcode = 0;
  if (resolved_cell_parse(msg, &answers, &errcode) < 0) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Dropping malformed 'resolved' cell");
    connection_mark_unattached_ap(conn, END_STREAM_REASON_VEKPROTOCOL);
    return 0;
  }
  if (!drop_internal_answers(&answers)) {
    log_info(LD_APP,
             "Got a resolved cell with only private addresses; dropping it.");
    connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_ERROR_TRANSIENT,
                                           0, nullptr, 0);
    connection_mark_unattached_ap(conn, END_STREAM_REASON_VEKPROTOCOL);
    return 0;
  }
  // Reached only by a reply that parsed and was not made up solely of internal addresses, so
  // malformed ones are not counted as valid data.
  if (edge->on_circuit && CIRCUIT_IS_ORIGIN(edge->on_circuit))
    relay_count_valid(edge->on_circuit, msg);
  connection_ap_handshake_socks_got_resolved_cell(conn, errcode, answers);
  // The application has been answered by now, and the flag in the reason says so.
  connection_mark_unattached_ap(conn,
                                END_STREAM_REASON_DONE |
                                    END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
  return 0;
}
