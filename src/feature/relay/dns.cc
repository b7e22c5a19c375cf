// No exit resolver exists yet: nothing to configure, an empty cache;
// literal addresses are the only answers.
#include "feature/relay/dns.h"

#include <string>

#include "core/mainloop/connection.h"
#include "core/or/circuit_st.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/or_circuit_st.h"
#include "core/or/relay.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/net/address.h"

// Serves exit streams whose address is a literal IP address and refuses those that ask for a name.
// dns_resolve decides: a literal puts a connect stream on its circuit's list or sends a resolve
// stream its answer, and a name ends in an error and a freed stream. Nothing is kept between
// calls, so the cache and configuration functions do nothing or report zero.
int dns_init(void) { return 0; }

int dns_reset(void) { return 0; }

void dump_dns_mem_usage(int severity) {
  log_fn(severity, LD_MM, "Our DNS cache has %d entries.", 0);
  log_fn(severity, LD_MM, "Our DNS cache size is approximately %u bytes.",
         0u);
}

void assert_connection_edge_not_dns_pending(edge_connection_t *) {}

void dns_reset_correctness_checks(void) {}

void dns_new_consensus_params(const networkstatus_t *) {}

size_t dns_cache_total_allocation(void) { return 0; }

size_t dns_cache_handle_oom(time_t, size_t) { return 0; }

// ---- exitstreams ----
namespace {

// Every answer sent says 60 seconds, whatever was cached.
constexpr uint32_t RESOLVED_TTL = 60;
// Stored in the stream's answer_ttl in seconds; the RESOLVED body still carries RESOLVED_TTL.
constexpr uint32_t LITERAL_ADDRESS_TTL = 1800;

// Most significant byte first: 60 is appended as 0, 0, 0, 60.
void put_u32_be(std::string *out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out->push_back(char(v >> shift));
}

void send_resolved(edge_connection_t *exitconn, const std::string &body) {
  connection_edge_send_command(exitconn, RELAY_COMMAND_RESOLVED, body.data(),
                               body.size());
}

// The body is type, length, address and lifetime: 1 + 1 + 4 + 4 = 10 bytes for IPv4, 1 + 1 + 16 +
// 4 = 22 for IPv6.
void send_resolved_address(edge_connection_t *exitconn,
                           const vek_addr_t *addr) {
  std::string body;
  if (vek_addr_family(addr) == AF_INET) {
    body.push_back(char(4));
    body.push_back(char(4));
    put_u32_be(&body, vek_addr_to_ipv4h(addr));
  } else {
    body.push_back(char(6));
    body.push_back(char(16));
    body.append(reinterpret_cast<const char *>(vek_addr_to_in6_addr8(addr)),
                16);
  }
  put_u32_be(&body, RESOLVED_TTL);
  send_resolved(exitconn, body);
}

}  // namespace

int dns_resolve(edge_connection_t *exitconn) {
  connection_t *conn = &exitconn->base_;
  circuit_t *circ = exitconn->on_circuit;
  vek_assert(circ && !CIRCUIT_IS_ORIGIN(circ));
  vek_addr_t addr;
  if (vek_addr_parse(&addr, conn->address) >= 0) {
    conn->addr = addr;
    exitconn->answer_ttl = LITERAL_ADDRESS_TTL;
    if (conn->purpose == EXIT_PURPOSE_CONNECT) {
      or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
      // The stream becomes the head of the list. Its link is set first, or the streams already
      // there would be lost.
      exitconn->next_stream = or_circ->n_streams;
      or_circ->n_streams = exitconn;
    } else {
      send_resolved_address(exitconn, &addr);
      circuit_detach_stream(circ, exitconn);
    }
    return 1;
  }
  // A connect stream gets no cell here. The error goes out while the stream is still on its
  // circuit; afterwards the stream is freed and must not be used.
  if (conn->purpose == EXIT_PURPOSE_RESOLVE)
    dns_send_resolved_error_cell(exitconn, 0xF1);
  circuit_detach_stream(circ, exitconn);
  connection_free(conn);
  return -1;
}

void dns_send_resolved_error_cell(edge_connection_t *exitconn, int type) {
  static constexpr char kText[] = "Error resolving hostname";
  std::string body;
  body.push_back(char(type == 0xF0 ? 0xF0 : 0xF1));
  // The length leaves out the terminating NUL: 24 bytes of text, so 30 for the whole body.
  body.push_back(char(sizeof(kText) - 1));
  body.append(kText, sizeof(kText) - 1);
  put_u32_be(&body, RESOLVED_TTL);
  send_resolved(exitconn, body);
}

void connection_dns_remove(edge_connection_t *) {}
