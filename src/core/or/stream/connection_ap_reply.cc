// Final answers to applications, and closing a client stream that never
// reached a circuit, so that each application hears exactly once how its
// request ended.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>
#include <string>

#include "core/mainloop/connection.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/connection_edge_frontend.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/reasons.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/client/addressmap.h"
#include "feature/client/circpathbias.h"
#include "feature/client/dnsserv.h"
#include "feature/control/control_events.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/version/vek_version.h"

namespace {

constexpr uint8_t SOCKS4_GRANTED = 90;
constexpr uint8_t SOCKS4_REJECTED = 91;
constexpr uint8_t SOCKS5_HOST_UNREACHABLE = 4;

void write_reply(entry_connection_t *conn, const void *bytes, size_t len) {
  connection_write_to_buf(static_cast<const char *>(bytes), len,
                          ENTRY_TO_CONN(conn));
}

// Reasons that say nothing bad about the circuit the stream used.
bool reason_clears_circuit(int endreason) {
  // The whole value is compared, so a reason that also carries a flag bit falls to the default
  // even if its low bits match a case.
  switch (endreason) {
    case 2:   // resolve failed
    case 3:   // connection refused
    case 8:   // no route
    case 11:  // resource limit
    case 12:  // connection reset
      return true;
    default:
      return false;
  }
}

// Tells the path-bias accounting that the circuit did its job, which also holds when the far end
// refused the connection. A failed resolve with no origin circuit is not logged, because errors
// made up locally arrive here with that same reason.
void note_circuit_use(entry_connection_t *conn, int endreason) {
  circuit_t *circ = conn->edge_.on_circuit;
  if (circ && CIRCUIT_IS_ORIGIN(circ)) {
    pathbias_mark_use_success(TO_ORIGIN_CIRCUIT(circ));
  } else if (endreason != END_STREAM_REASON_RESOLVEFAILED) {
    log_info(LD_BUG, "No origin circuit for successful SOCKS stream %lu. "
                     "Reason: %d",
             (unsigned long)ENTRY_TO_CONN(conn)->global_identifier,
             endreason);
  }
}

// Builds the complete header block: a status line, the fixed headers, a failure header if
// endreason is nonzero and has a name, and the closing blank line.
std::string http_connect_response(int endreason) {
  const char *line = end_reason_to_http_connect_response_line(endreason);
  std::string out = line ? line : "HTTP/1.0 400 Bad Request\r\n";
  out += std::string("Vek-Capabilities: \r\nVia: vek/1.0 vek-network (vek ") +
         get_version() + ")\r\n";
  if (endreason) {
    if (const char *word = stream_end_reason_to_control_string(endreason)) {
      out += "Vek-Request-Failed: ";
      // The prefix tells the application which kind of reason follows: "c-vek/" if the local flag
      // is set, "end/" otherwise.
      out += endreason & END_STREAM_REASON_FLAG_LOCAL ? "c-vek/" : "end/";
      out += word;
      out += "\r\n";
    }
  }
  // The empty line ends the HTTP headers; without it the application would go on waiting for more.
  return out + "\r\n";
}

// What a DNS-port or controller resolve does with its answer.
void answer_dns_request(entry_connection_t *conn, int answer_type,
                        size_t answer_len, const uint8_t *answer, int ttl) {
  // DNS-port requests are answered by dnsserv_resolved; for the others the result goes out only as
  // an address-mapped control event.
  if (conn->dns_port_request) {
    dnsserv_resolved(conn, answer_type, answer_len, answer, ttl);
    return;
  }
  const char *name = conn->socks_request->address;
  // Errors come with a ttl of -1, which puts the expiry one second in the past.
  const time_t expires = time(nullptr) + ttl;
  const uint64_t id = ENTRY_TO_CONN(conn)->global_identifier;
  if (answer_type == RESOLVED_TYPE_IPV4 && answer_len >= 4) {
    uint32_t a;
    memcpy(&a, answer, 4);
    control_event_address_mapped(name, fmt_addr32(ntohl(a)), expires,
                                 nullptr, 0, id);
  } else if (answer_type == RESOLVED_TYPE_HOSTNAME && answer_len < 256) {
    // The answer is counted bytes without a terminating NUL, so the string is built from its
    // length before c_str() is used.
    const std::string host(reinterpret_cast<const char *>(answer),
                           answer_len);
    control_event_address_mapped(name, host.c_str(), expires, nullptr, 0,
                                 id);
  } else {
    control_event_address_mapped(name, "<error>", expires, "error=yes", 0,
                                 id);
  }
}

// Keeps a good answer in the client DNS cache.
void cache_answer(entry_connection_t *conn, int answer_type,
                  size_t answer_len, const uint8_t *answer, int ttl) {
  const char *name = conn->socks_request->address;
  vek_addr_t addr;
  if (answer_type == RESOLVED_TYPE_IPV4 && answer_len == 4) {
    uint32_t a;
    memcpy(&a, answer, 4);
    vek_addr_from_ipv4n(&addr, a);
  } else if (answer_type == RESOLVED_TYPE_IPV6 && answer_len == 16) {
    vek_addr_from_ipv6_bytes(&addr, answer);
  } else {
    // A hostname answers a reverse lookup and goes into the reverse map; errors and answers of the
    // wrong length cache nothing.
    if (answer_type == RESOLVED_TYPE_HOSTNAME && answer_len < 256) {
      const std::string host(reinterpret_cast<const char *>(answer),
                             answer_len);
      client_dns_set_reverse_addressmap(conn, name, host.c_str(),
                                        conn->chosen_exit_name, ttl);
    }
    return;
  }
  // Caching a null address would send later requests for this name to an unusable destination.
  if (!vek_addr_is_null(&addr))
    client_dns_set_addressmap(conn, name, &addr, conn->chosen_exit_name, ttl);
}

// Writes into OUT the SOCKS VERSION (4 or 5) answer to a resolve and
// returns its length; *FAILED tells whether it reports a failure.
size_t socks_resolved_bytes(int version, int answer_type, size_t answer_len,
                            const uint8_t *answer, uint8_t *out,
                            bool *failed) {
  // A SOCKS4 answer has a fixed size of 8 bytes: a zero, the status, two port bytes and the IPv4
  // address at offset 4. IPv6 addresses and hostnames do not fit that layout, so they are reported
  // as failures.
  if (version == 4) {
    memset(out, 0, 8);
    *failed = !(answer_type == RESOLVED_TYPE_IPV4 && answer_len == 4);
    out[1] = *failed ? SOCKS4_REJECTED : SOCKS4_GRANTED;
    if (!*failed)
      memcpy(out + 4, answer, 4);
    return 8;
  }
  *failed = false;
  out[0] = 5;
  out[1] = 0;
  out[2] = 0;
  if (answer_type == RESOLVED_TYPE_IPV4 && answer_len == 4) {
    out[3] = 1;
    memcpy(out + 4, answer, 4);
    // Two zero port bytes end the answer: 4 header bytes, 4 address bytes and 2 port bytes make
    // 10. The IPv6 form below makes 4 + 16 + 2 = 22.
    out[8] = out[9] = 0;
    return 10;
  }
  if (answer_type == RESOLVED_TYPE_IPV6 && answer_len == 16) {
    out[3] = 4;
    memcpy(out + 4, answer, 16);
    out[20] = out[21] = 0;
    return 22;
  }
  if (answer_type == RESOLVED_TYPE_HOSTNAME && answer_len < 256) {
    out[3] = 3;
    // The length travels in a single byte, hence the limit of 255. An 11-byte name gives 7 + 11 =
    // 18 bytes: five before the name and two port bytes after it.
    out[4] = uint8_t(answer_len);
    memcpy(out + 5, answer, answer_len);
    out[5 + answer_len] = out[6 + answer_len] = 0;
    return 7 + answer_len;
  }
  *failed = true;
  memset(out, 0, 10);
  out[0] = 5;
  out[1] = SOCKS5_HOST_UNREACHABLE;
  return 10;
}

}  // namespace

// Sends the final answer and sets has_finished, which keeps later calls from writing another. A
// non-null reply is sent as it stands; otherwise the answer is built from endreason in the
// protocol the request came in on. A request that is neither HTTP CONNECT, SOCKS5 nor SOCKS4 gets
// no bytes and is just marked as finished.
void connection_ap_handshake_socks_reply(entry_connection_t *conn,
                                         const char *reply, size_t replylen,
                                         int endreason) {
  socks_request_t *req = conn->socks_request;
  vek_assert(req);
  // An extended code recorded earlier, such as SOCKS5_HS_BAD_ADDRESS from the rewrite step, wins
  // over the code derived from endreason, but only if the request has extended errors turned on.
  const uint8_t status =
      req->use_extended_errors && req->extended_error_code
          ? req->extended_error_code
          : stream_end_reason_to_socks5_response(endreason);
  if (req->command == SOCKS_COMMAND_CONNECT) {
    control_event_stream_status(
        conn, status == 0 ? STREAM_EVENT_SUCCEEDED : STREAM_EVENT_FAILED,
        endreason);
  }
  if (status == 0 || reason_clears_circuit(endreason))
    note_circuit_use(conn, endreason);
  if (req->has_finished) {
    log_warn(LD_BUG, "(Harmless.) duplicate calls to "
                     "connection_ap_handshake_socks_reply.");
    return;
  }
  if (reply) {
    write_reply(conn, reply, replylen);
  } else if (req->listener_kind == CONN_TYPE_AP_HTTP_CONNECT_LISTENER) {
    const std::string response = http_connect_response(endreason);
    write_reply(conn, response.data(), response.size());
  } else if (req->version == 5) {
    // The bytes not listed are zero, so the bound address and port are sent as zeros. Only the
    // address type and the length depend on the stream's address family.
    uint8_t buf[22] = {5, status, 0};
    const bool ipv4 = vek_addr_family(&ENTRY_TO_CONN(conn)->addr) == AF_INET;
    buf[3] = ipv4 ? 1 : 4;
    write_reply(conn, buf, ipv4 ? 10 : 22);
  } else if (req->version == 4) {
    const uint8_t buf[8] = {0, status == 0 ? SOCKS4_GRANTED : SOCKS4_REJECTED};
    write_reply(conn, buf, sizeof(buf));
  }
  req->has_finished = 1;
}

// Takes a resolve result through three steps: cache it, hand it to the DNS port or controller if
// the request came from there, or else encode it for SOCKS. A negative ttl means that the answer
// must not be cached, as with errors and answers that were found locally.
void connection_ap_handshake_socks_resolved(entry_connection_t *conn,
                                            int answer_type,
                                            size_t answer_len,
                                            const uint8_t *answer, int ttl) {
  socks_request_t *req = conn->socks_request;
  if (ttl >= 0)
    cache_answer(conn, answer_type, answer_len, answer, ttl);
  if (conn->edge_.is_dns_request) {
    answer_dns_request(conn, answer_type, answer_len, answer, ttl);
    req->has_finished = 1;
    return;
  }
  if (req->version != 4 && req->version != 5)
    return;
  // The longest answer is a 255-byte hostname, 7 + 255 = 262 bytes, so it fits.
  uint8_t buf[7 + 256];
  bool failed = false;
  const size_t len = socks_resolved_bytes(req->version, answer_type,
                                          answer_len, answer, buf, &failed);
  // The bytes already carry the failure status; the reason passed along makes the status worked
  // out there agree with them.
  connection_ap_handshake_socks_reply(
      conn, reinterpret_cast<const char *>(buf), len,
      failed ? END_STREAM_REASON_RESOLVEFAILED : 0);
}

void connection_ap_handshake_socks_resolved_addr(entry_connection_t *conn,
                                                 const vek_addr_t *answer,
                                                 int ttl) {
  if (vek_addr_family(answer) == AF_INET6) {
    connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_IPV6, 16,
                                           vek_addr_to_in6_addr8(answer),
                                           ttl);
  } else if (vek_addr_family(answer) == AF_INET) {
    // Stays in network byte order, because its bytes are copied unchanged into the answer.
    const uint32_t a = vek_addr_to_ipv4n(answer);
    connection_ap_handshake_socks_resolved(
        conn, RESOLVED_TYPE_IPV4, 4, reinterpret_cast<const uint8_t *>(&a),
        ttl);
  } else {
    log_warn(LD_BUG, "Got called with address of unexpected family %d",
             int(vek_addr_family(answer)));
    connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_ERROR, 0,
                                           nullptr, -1);
  }
}

// Closes a stream that has no circuit, first answering the application if nothing has been sent
// yet. Callers that have already replied pass the ALREADY_SOCKS_REPLIED flag; has_finished is then
// expected to be set, and a mismatch is logged.
void connection_mark_unattached_ap_(entry_connection_t *conn, int endreason,
                                    int line, const char *file) {
  connection_t *base = ENTRY_TO_CONN(conn);
  vek_assert(base->magic == ENTRY_CONNECTION_MAGIC);
  conn->edge_.edge_has_sent_end = 1;  // there is no END to send
  if (base->marked_for_close) {
    connection_mark_for_close_(base, line, file);  // reports the double close
    return;
  }
  socks_request_t *req = conn->socks_request;
  if (!req->has_finished) {
    if (endreason & END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED) {
      log_warn(LD_BUG, "stream (marked at %s:%d) sending two socks replies?",
               file, line);
    }
    // A resolve needs an answer in resolve form, so it takes the resolved path with an empty
    // transient error and ttl -1, which keeps the failure out of the DNS cache.
    if (req->command == SOCKS_COMMAND_RESOLVE ||
        req->command == SOCKS_COMMAND_RESOLVE_PTR) {
      connection_ap_handshake_socks_resolved(
          conn, RESOLVED_TYPE_ERROR_TRANSIENT, 0, nullptr, -1);
    } else if (req->command == SOCKS_COMMAND_CONNECT) {
      connection_ap_handshake_socks_reply(conn, nullptr, 0, endreason);
    } else {
      // With no known command there is no format to answer in, so the request is marked as
      // finished without sending anything.
      req->has_finished = 1;
    }
  }
  connection_mark_for_close_(base, line, file);
  // The answer must reach the application before the socket closes.
  base->hold_open_until_flushed = 1;
  // Stored with its flag bits, so readers that want the bare reason must mask it.
  conn->edge_.end_reason = uint16_t(endreason);
}
