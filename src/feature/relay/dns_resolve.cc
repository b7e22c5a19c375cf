// Resolving for exit streams: literals answer at once, names come from the
// cache or join (or start) a lookup, and waiting streams get their
// outcome when the answers are in.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/client/addressmap.h"
#include "feature/relay/dns.h"
#include "feature/relay/dns_internal.h"
#include "feature/relay/router.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/approx_time.h"

namespace {

// The flags of a BEGIN message.
constexpr uint32_t kBeginIPv6Ok = 0x1;
// Set when the client refuses an IPv4 answer; without it IPv4 is acceptable, the reverse of the
// IPv6 flag, which must be set to allow IPv6.
constexpr uint32_t kBeginIPv4NotOk = 0x2;
// Only breaks ties: set_exitconn_info_from_resolve reads it when the exit policy does not decide
// between two usable addresses, or when neither address is usable.
constexpr uint32_t kBeginIPv6Preferred = 0x4;

constexpr char kResolveError[] = "Error resolving hostname";
// Leaves out the terminating NUL, so 24 bytes of text go into an error answer.
constexpr size_t kResolveErrorLen = sizeof(kResolveError) - 1;

// Resolve streams want a RESOLVED answer and are then finished; the others want a connection.
// Nearly every outcome below branches on this.
bool is_resolve_request(const edge_connection_t *conn) {
  return conn->base_.purpose == EXIT_PURPOSE_RESOLVE;
}

// Appends one answer {type, length, value, TTL 60} at *POS of BUF.
void put_answer(uint8_t *buf, size_t *pos, uint8_t type, const void *value,
                size_t len) {
  // There is no bounds check here: the caller's buffer must have room for 2 + LEN + 4 more bytes,
  // and LEN must fit the single length byte, so at most 255.
  buf[(*pos)++] = type;
  buf[(*pos)++] = uint8_t(len);
  memcpy(buf + *pos, value, len);
  *pos += len;
  // Each answer carries the same fixed TTL in network byte order, not the TTL kept on the stream
  // or in the cache entry.
  const uint32_t ttl = htonl(RESOLVED_TTL_SENT);
  memcpy(buf + *pos, &ttl, 4);
  *pos += 4;
}

void send_resolved(edge_connection_t *conn, const uint8_t *buf, size_t len) {
  // A failure means the circuit is gone; the stream goes with it.
  connection_edge_send_command(conn, RELAY_COMMAND_RESOLVED,
                               reinterpret_cast<const char *>(buf), len);
}

// The address answers of RESOLVE (IPv4 first, then IPv6, each when known),
// or, without RESOLVE, CONN's literal address; an error answer when there
// is none.
void send_resolved_address_cell(edge_connection_t *conn,
                                const cached_resolve_t *resolve) {
  // Room for two answers of the larger, IPv6 size: 44 bytes. The fullest real case is IPv4 plus
  // IPv6, 10 + 22 = 32 bytes.
  uint8_t buf[2 * (2 + 16 + 4)];
  size_t pos = 0;
  // RESOLVE is null only when the stream's address was a literal; dns_resolve_impl has then
  // already stored the parsed address on CONN.
  if (resolve) {
    if (resolve->res_status_ipv4 == ANSWER_OK)
      put_answer(buf, &pos, RESOLVED_TYPE_IPV4, &resolve->result_ipv4.addr_ipv4,
                 4);
    if (resolve->res_status_ipv6 == ANSWER_OK)
      put_answer(buf, &pos, RESOLVED_TYPE_IPV6, resolve->result_ipv6.addr_ipv6,
                 16);
  } else if (vek_addr_family(&conn->base_.addr) == AF_INET) {
    // Already in network byte order, so the four bytes can be copied as they stand.
    const uint32_t a = vek_addr_to_ipv4n(&conn->base_.addr);
    put_answer(buf, &pos, RESOLVED_TYPE_IPV4, &a, 4);
  } else if (vek_addr_family(&conn->base_.addr) == AF_INET6) {
    put_answer(buf, &pos, RESOLVED_TYPE_IPV6,
               vek_addr_to_in6_addr8(&conn->base_.addr), 16);
  }
  // Nothing was written, so neither family had an answer. An empty RESOLVED body is never sent;
  // the error cell takes its place.
  if (pos == 0) {
    dns_send_resolved_error_cell(conn, RESOLVED_TYPE_ERROR);
    return;
  }
  send_resolved(conn, buf, pos);
}

void send_resolved_hostname_cell(edge_connection_t *conn,
                                 const char *hostname) {
  const size_t len = strlen(hostname);
  // The length has to fit in one byte: 255 is the longest name that passes, and it fills the 2 +
  // 255 + 4 byte buffer exactly. A longer name gets no answer from here.
  if (BUG(len >= 256))
    return;
  uint8_t buf[2 + 255 + 4];
  size_t pos = 0;
  put_answer(buf, &pos, RESOLVED_TYPE_HOSTNAME, hostname, len);
  send_resolved(conn, buf, pos);
}

// The answer a stream gets when the lookup succeeded (R 1).
void send_resolved_answer(edge_connection_t *conn,
                          const cached_resolve_t *resolve,
                          const char *hostname) {
  // HOSTNAME is non-null only after a successful reverse lookup, so it alone tells the two kinds
  // of answer apart.
  if (hostname)
    send_resolved_hostname_cell(conn, hostname);
  else
    send_resolved_address_cell(conn, resolve);
}

// The policy comparison returns 0 for accept, hence the test against zero.
bool my_policy_accepts(const vek_addr_t *addr, uint16_t port) {
  return router_compare_to_my_exit_policy(addr, port) == 0;
}

// The error code of an answer slot: transient ones may succeed later.
int failure_of(unsigned status, int err) {
  // A slot that holds no error code, because no answer of that family was recorded, counts as a
  // permanent failure.
  if (status != ANSWER_ERROR)
    return -1;
  // -2 becomes RESOLVED_TYPE_ERROR_TRANSIENT for resolve streams and -1 becomes
  // RESOLVED_TYPE_ERROR. For example, err 67 gives -2 and err 3 gives -1.
  return (err == 2 || err == 65 || err == 67) ? -2 : -1;
}

// Takes CONN's answer from RESOLVE: 1 with the address (or, for a reverse
// lookup, a new *HOSTNAME_OUT) and its TTL on CONN, else -1 or -2.
int set_exitconn_info_from_resolve(edge_connection_t *conn,
                                   const cached_resolve_t *resolve,
                                   char **hostname_out) {
  // A reverse lookup has only the hostname slot to look at. Its failure is always reported as
  // permanent, and the copied name belongs to the caller, who must free it.
  if (conn->is_reverse_dns_lookup) {
    conn->answer_ttl = resolve->ttl_hostname;
    if (resolve->res_status_hostname != ANSWER_OK)
      return -1;
    *hostname_out = vek_strdup(resolve->result_ptr.hostname);
    return 1;
  }
  // The BEGIN flags are not consulted for a resolve stream; it is treated as accepting both
  // families with no preference for IPv6.
  const uint32_t flags =
      is_resolve_request(conn) ? kBeginIPv6Ok : conn->begin_flags;
  const bool ipv4_ok = resolve->res_status_ipv4 == ANSWER_OK &&
                       !(flags & kBeginIPv4NotOk);
  // IPv6 needs three things: an answer, the client's consent and the relay's IPv6Exit option. IPv4
  // needs only the answer and no refusal.
  const bool ipv6_ok = resolve->res_status_ipv6 == ANSWER_OK &&
                       (flags & kBeginIPv6Ok) && get_options()->IPv6Exit;
  const bool prefer_ipv6 = (flags & kBeginIPv6Preferred) != 0;
  vek_addr_t a4, a6;
  // Both are filled in whatever the slot's status is, so they mean something only after the
  // matching status has been found to be ANSWER_OK, as the branches below check before reading
  // them.
  vek_addr_from_ipv4n(&a4, resolve->result_ipv4.addr_ipv4);
  vek_addr_from_ipv6_bytes(&a6, resolve->result_ipv6.addr_ipv6);
  bool use_ipv4;
  // The exit policy is not asked for a resolve stream. The choice only sets the address and TTL on
  // CONN; send_resolved_address_cell still sends both families from the cache entry.
  if (ipv4_ok && ipv6_ok && is_resolve_request(conn)) {
    use_ipv4 = true;
  } else if (ipv4_ok && ipv6_ok) {
    const bool allow4 = my_policy_accepts(&a4, conn->base_.port);
    const bool allow6 = my_policy_accepts(&a6, conn->base_.port);
    // The policy outranks the client's wish: if it accepts only the IPv4 address, IPv4 is used
    // even with the IPv6-preferred flag set. If it accepts both or neither, the flag decides.
    use_ipv4 = allow4 == allow6 ? !prefer_ipv6 : allow4;
  } else if (ipv4_ok || ipv6_ok) {
    use_ipv4 = ipv4_ok;
  } else {
    // With neither usable, the preference picks the slot that decides the outcome. If both lookups
    // failed and IPv6 is preferred, the IPv6 error code determines whether the result is -1 or -2.
    use_ipv4 = !prefer_ipv6;
  }
  if (use_ipv4) {
    if (resolve->res_status_ipv4 != ANSWER_OK)
      return failure_of(resolve->res_status_ipv4, resolve->result_ipv4.err_ipv4);
    vek_addr_copy(&conn->base_.addr, &a4);
    conn->answer_ttl = resolve->ttl_ipv4;
    return 1;
  }
  if (resolve->res_status_ipv6 != ANSWER_OK)
    return failure_of(resolve->res_status_ipv6, resolve->result_ipv6.err_ipv6);
  vek_addr_copy(&conn->base_.addr, &a6);
  conn->answer_ttl = resolve->ttl_ipv6;
  return 1;
}

// Reverse names: 0 not one, 1 a reverse lookup to go ahead with, -1 fail.
int check_reverse_name(edge_connection_t *exitconn) {
  const char *address = exitconn->base_.address;
  vek_addr_t addr;
  // The parser gives 0 for an ordinary name, a negative value for a malformed reverse name, and a
  // positive one when ADDR holds the address to look up.
  const int r = vek_addr_parse_PTR_name(&addr, address, AF_UNSPEC, 0);
  if (r == 0)
    return 0;
  if (r < 0) {
    log_info(LD_EXIT, "Bad .in-addr.arpa address %s; sending error.",
             escaped_safe_str(address));
    return -1;
  }
  // Names for internal addresses are not looked up for clients.
  if (vek_addr_is_internal(&addr, 0))
    return -1;
  // A reverse name yields a hostname, not an address, so there would be nothing for a connect
  // stream to connect to.
  if (!is_resolve_request(exitconn)) {
    log_info(LD_EXIT,
             "Attempt to connect to a .in-addr.arpa address %s; sending "
             "error.",
             escaped_safe_str(address));
    return -1;
  }
  // Set only after all checks have passed. From here on set_exitconn_info_from_resolve reads the
  // hostname slot instead of the address slots for this stream.
  exitconn->is_reverse_dns_lookup = 1;
  return 1;
}

// Everything of dns_resolve but what is done with the outcome.
int dns_resolve_impl(edge_connection_t *exitconn, char **hostname_out,
                     bool *made_connection_pending,
                     cached_resolve_t **resolve_out) {
  vek_addr_t addr;
  // A literal needs no lookup and never touches the cache. It is also handled before the
  // reject-all test below, so that test applies to names only.
  if (vek_addr_parse(&addr, exitconn->base_.address) >= 0) {
    const sa_family_t family = vek_addr_family(&addr);
    if (family != AF_INET && family != AF_INET6)
      return -1;
    vek_addr_copy(&exitconn->base_.addr, &addr);
    // No DNS answer supplies a TTL for a literal, so the default stands in.
    exitconn->answer_ttl = DEFAULT_DNS_TTL;
    return 1;
  }
  if (router_my_exit_policy_is_reject_star())
    return -1;
  if (address_is_invalid_destination(exitconn->base_.address, 0)) {
    log_fn(get_protocol_warning_severity_level(), LD_EXIT,
           "Rejecting invalid destination address %s",
           escaped_safe_str(exitconn->base_.address));
    return -1;
  }
  const time_t now = approx_time();
  // Expired entries must go before the cache is searched; the assertion on expire below relies on
  // it.
  purge_expired_resolves(now);
  // Lowercased in place, not in a copy, because connection_dns_remove and the cancellation later
  // search the cache by this same string and must use the spelling the entry was filed under.
  vek_strlower(exitconn->base_.address);
  if (check_reverse_name(exitconn) < 0)
    return -1;
  // Must come before the copy into the search key: snprintf cuts an overlong name silently, and a
  // cut name could match another host's entry.
  if (strlen(exitconn->base_.address) >= MAX_ADDRESSLEN)
    return -1;

  cached_resolve_t search{};
  snprintf(search.address, sizeof(search.address), "%s",
           exitconn->base_.address);
  if (cached_resolve_t *resolve = dns_get_cache_entry(&search)) {
    assert_resolve_ok(resolve);
    vek_assert(resolve->expire > now);
    switch (resolve->state) {
      case RESOLVE_STATE_PENDING: {
        // Someone else's lookup for this name is already running, so the stream only joins its
        // waiters. inform_pending_connections frees this node when the answers arrive, or
        // connection_dns_remove does if the stream leaves earlier.
        auto *pend = static_cast<pending_connection_t *>(
            vek_calloc(1, sizeof(pending_connection_t)));
        pend->conn = exitconn;
        pend->next = resolve->pending_connections;
        resolve->pending_connections = pend;
        *made_connection_pending = true;
        log_debug(LD_EXIT,
                  "Connection (fd %d) waiting for pending DNS resolve of %s",
                  exitconn->base_.s, escaped_safe_str(resolve->address));
        return 0;
      }
      case RESOLVE_STATE_CACHED:
        log_debug(LD_EXIT, "Connection (fd %d) found cached answer for %s",
                  exitconn->base_.s, escaped_safe_str(resolve->address));
        *resolve_out = resolve;
        return set_exitconn_info_from_resolve(exitconn, resolve, hostname_out);
      // inform_pending_connections sets DONE once the waiters are served; an entry in that state
      // must no longer be found in the cache.
      default:
        log_err(LD_BUG, "Found a 'DONE' dns resolve still in the cache.");
        vek_assert_unreached();
    }
  }
  cached_resolve_t *resolve =
      new_pending_resolve(exitconn->base_.address, exitconn);
  // The entry is in the cache and the stream is flagged as pending before the launch. If the
  // launch fails, dns_resolve can then find the entry by address to cancel it, and knows not to
  // free the stream itself.
  dns_insert_cache_entry(resolve);
  set_expiry(resolve, now + RESOLVE_MAX_TIMEOUT);
  *made_connection_pending = true;
  log_debug(LD_EXIT, "Launching %s.", escaped_safe_str(resolve->address));
  assert_resolve_ok(resolve);
  return launch_resolve(resolve);
}

// Inserts at the head. CONN must not be on another list, because its single next_stream link is
// overwritten.
void push_stream(edge_connection_t **list, edge_connection_t *conn) {
  conn->next_stream = *list;
  *list = conn;
}

// Takes CONN off LIST; whether it was there.
bool unlink_stream(edge_connection_t **list, edge_connection_t *conn) {
  // Walks the links rather than the nodes, so removing the head needs no special case.
  for (edge_connection_t **p = list; *p; p = &(*p)->next_stream) {
    if (*p == conn) {
      *p = conn->next_stream;
      conn->next_stream = nullptr;
      return true;
    }
  }
  return false;
}

// CONN's lookup succeeded: a connect stream moves to its circuit's streams
// and connects; a resolve stream gets its answer and goes.
void finish_pending(edge_connection_t *conn, const cached_resolve_t *resolve,
                    const char *hostname) {
  // The answer goes out first, while the stream is still attached to its circuit;
  // dns_free_exit_conn then detaches it, and CONN must not be used afterwards.
  if (is_resolve_request(conn)) {
    send_resolved_answer(conn, resolve, hostname);
    dns_free_exit_conn(conn);
    return;
  }
  conn->base_.state = EXIT_CONN_STATE_CONNECTING;
  circuit_t *circ = conn->on_circuit;
  vek_assert(circ);
  vek_assert(!CIRCUIT_IS_ORIGIN(circ));
  or_circuit_t *oncirc = TO_OR_CIRCUIT(circ);
  // Both lists run through next_stream, so the stream has to leave the first before it is pushed
  // on the second; otherwise the rest of the resolving list would be lost.
  unlink_stream(&oncirc->resolving_streams, conn);
  push_stream(&oncirc->n_streams, conn);
  conflux_update_n_streams(oncirc, conn);
  connection_exit_connect(conn);
}

}  // namespace

// Returns 1 when the answer is known, 0 when the stream now waits, and -1 or -2 on failure. After
// a failure EXITCONN may already be freed, so the caller must not rely on it.
int dns_resolve(edge_connection_t *exitconn) {
  vek_assert(exitconn->base_.s == -1);
  vek_assert(exitconn->on_circuit);
  or_circuit_t *oncirc = TO_OR_CIRCUIT(exitconn->on_circuit);
  char *hostname = nullptr;
  bool made_connection_pending = false;
  cached_resolve_t *resolve = nullptr;
  const int r = dns_resolve_impl(exitconn, &hostname, &made_connection_pending,
                                 &resolve);
  switch (r) {
    case 1:
      if (is_resolve_request(exitconn)) {
        send_resolved_answer(exitconn, resolve, hostname);
        // This stream was never put on one of the circuit's lists, so clearing the pointer is
        // enough to part them. It is not freed here.
        exitconn->on_circuit = nullptr;
      } else {
        // The stream is only linked to the circuit here; unlike finish_pending, this path does not
        // start the connection.
        push_stream(&oncirc->n_streams, exitconn);
        conflux_update_n_streams(oncirc, exitconn);
      }
      break;
    case 0:
      exitconn->base_.state = EXIT_CONN_STATE_RESOLVING;
      push_stream(&oncirc->resolving_streams, exitconn);
      conflux_update_resolving_streams(oncirc, exitconn);
      break;
    default:
      // The error cell is sent through the stream's circuit, so it has to go before on_circuit is
      // cleared.
      if (is_resolve_request(exitconn))
        dns_send_resolved_error_cell(exitconn, r == -1
                                                   ? RESOLVED_TYPE_ERROR
                                                   : RESOLVED_TYPE_ERROR_TRANSIENT);
      // This stream's answer is given (by RESOLVED, or by the caller's END
      // for a connect): the cancellation below must not END it again.
      exitconn->edge_has_sent_end = 1;
      exitconn->on_circuit = nullptr;
      dns_cancel_pending_resolve(exitconn->base_.address);
      // Only a stream that never joined a waiter list is freed here; one that did is still
      // referred to by the cache entry when the cancellation starts.
      if (!made_connection_pending && !exitconn->base_.marked_for_close) {
        connection_t *conn = &exitconn->base_;
        connection_free(conn);
      }
      break;
  }
  vek_free(hostname);
  return r;
}

void dns_send_resolved_error_cell(edge_connection_t *exitconn, uint8_t type) {
  // Maps 255 to the permanent error, because the assertion below admits only the two error types.
  if (type == 255)
    type = RESOLVED_TYPE_ERROR;
  vek_assert(type == RESOLVED_TYPE_ERROR ||
             type == RESOLVED_TYPE_ERROR_TRANSIENT);
  uint8_t buf[2 + kResolveErrorLen + 4];
  size_t pos = 0;
  put_answer(buf, &pos, type, kResolveError, kResolveErrorLen);
  send_resolved(exitconn, buf, pos);
}

void inform_pending_connections(cached_resolve_t *resolve) {
  // Each waiter is taken off the list and its node freed before the stream is touched, so whatever
  // handling the stream sets off no longer finds it waiting.
  while (pending_connection_t *pend = resolve->pending_connections) {
    resolve->pending_connections = pend->next;
    edge_connection_t *conn = pend->conn;
    vek_free(pend);
    if (conn->base_.marked_for_close) {
      // The stream has no waiter node any more, and connection_dns_remove insists on the RESOLVING
      // state and on finding one, so the state has to change.
      conn->base_.state = EXIT_CONN_STATE_RESOLVEFAILED;
      continue;
    }
    // Stays null unless a reverse lookup succeeded. The loop owns the copy and frees it after the
    // answer has been sent.
    char *hostname = nullptr;
    const int r = set_exitconn_info_from_resolve(conn, resolve, &hostname);
    if (r < 0) {
      conn->base_.state = EXIT_CONN_STATE_RESOLVEFAILED;
      // A resolve stream learns of the failure by RESOLVED, a connect stream by END. Either is
      // sent before the stream is detached and freed.
      if (is_resolve_request(conn))
        dns_send_resolved_error_cell(
            conn, r == -1 ? RESOLVED_TYPE_ERROR : RESOLVED_TYPE_ERROR_TRANSIENT);
      else
        dns_end_exit_conn(conn, END_STREAM_REASON_RESOLVEFAILED);
      dns_free_exit_conn(conn);
    } else {
      finish_pending(conn, resolve, hostname);
    }
    vek_free(hostname);
  }
  // Only now is the waiter list empty.
  resolve->state = RESOLVE_STATE_DONE;
}

void dns_free_exit_conn(edge_connection_t *exitconn) {
  // Detaching comes before freeing, so that the circuit's lists do not keep a pointer to a freed
  // stream.
  if (exitconn->on_circuit) {
    circuit_detach_stream(exitconn->on_circuit, exitconn);
    exitconn->on_circuit = nullptr;
  }
  // A connection marked for close is left to the code that closes marked connections; freeing it
  // here too would free it twice.
  if (!exitconn->base_.marked_for_close) {
    connection_t *conn = &exitconn->base_;
    connection_free(conn);
  }
}

void dns_end_exit_conn(edge_connection_t *exitconn, uint8_t reason) {
  // Sends at most one END. dns_resolve sets edge_has_sent_end on a failed stream to hold back a
  // second one.
  if (!exitconn->base_.marked_for_close && !exitconn->edge_has_sent_end)
    connection_edge_end(exitconn, reason);
}

void connection_dns_remove(edge_connection_t *conn) {
  vek_assert(conn->base_.type == CONN_TYPE_EXIT);
  vek_assert(conn->base_.state == EXIT_CONN_STATE_RESOLVING);
  cached_resolve_t search{};
  snprintf(search.address, sizeof(search.address), "%s", conn->base_.address);
  cached_resolve_t *resolve = dns_get_cache_entry(&search);
  // Not fatal: with no entry there is no waiter list to leave, so the call only logs.
  if (!resolve) {
    log_notice(LD_BUG, "Address %s is not pending. Dropping.",
               escaped_safe_str(conn->base_.address));
    return;
  }
  vek_assert(resolve->pending_connections);
  assert_resolve_ok(resolve);
  for (pending_connection_t **p = &resolve->pending_connections; *p;
       p = &(*p)->next) {
    // A stream is expected to wait at most once per entry, so the search stops at the first match.
    if ((*p)->conn != conn)
      continue;
    pending_connection_t *victim = *p;
    const bool first = p == &resolve->pending_connections;
    *p = victim->next;
    vek_free(victim);
    log_debug(LD_EXIT,
              first ? "First connection (fd %d) no longer waiting for resolve "
                      "of %s"
                    : "Connection (fd %d) no longer waiting for resolve of %s",
              conn->base_.s, escaped_safe_str(conn->base_.address));
    return;
  }
  log_warn(LD_BUG,
           "Connection (fd %d) was not waiting for a resolve of %s, but we "
           "tried to remove it.",
           conn->base_.s, escaped_safe_str(conn->base_.address));
}

void assert_connection_edge_not_dns_pending(edge_connection_t *conn) {
  if (!conn->base_.address)
    return;
  cached_resolve_t search{};
  snprintf(search.address, sizeof(search.address), "%s", conn->base_.address);
  const cached_resolve_t *resolve = dns_get_cache_entry(&search);
  // Only a pending entry is searched for waiters; a cached one has already answered its streams.
  if (!resolve || resolve->state != RESOLVE_STATE_PENDING)
    return;
  for (const pending_connection_t *pend = resolve->pending_connections; pend;
       pend = pend->next)
    vek_assert(pend->conn != conn);
}
