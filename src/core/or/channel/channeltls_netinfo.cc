// NETINFO from the peer: the last cell of the handshake. It tells us the
// address the peer sees us at and its clock, decides whether the link is
// canonical, and opens the connection.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "core/mainloop/connection.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/channeltls_handshake.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/connection_or_netinfo.h"
#include "core/or/channel/link_handshake_parse.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/channel/or_handshake_state_st.h"
#include "feature/nodelist/dirinfo_type.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/relay_find_addr.h"
#include "feature/relay/router.h"
#include "lib/encoding/binascii.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/net/address.h"
#include "quenlet/netinfo.h"

namespace {

// The peer's clock is only trusted this soon after our VERSIONS, and only
// this far off is worth a word.
constexpr time_t NETINFO_NOTICE_SKEW_AFTER_VERSIONS = 180;
// In seconds, and compared by magnitude in note_skew: a difference of exactly 3600 stays silent,
// 3601 in either direction is reported.
constexpr long NETINFO_NOTICE_SKEW = 3600;

bool same_addr(const vek_addr_t *a, const vek_addr_t *b) {
  return vek_addr_compare(a, b, CMP_EXACT) == 0;
}

using netinfo_cell_ptr =
    std::unique_ptr<netinfo_cell_t, free_with<netinfo_cell_free_>>;

// Whether CONN may take a NETINFO now; otherwise it is dropped (logged).
bool can_process_netinfo_cell(const or_connection_t *conn) {
  const int severity = get_protocol_warning_severity_level();
  // link_proto stays 0 until channel_tls_process_versions_cell sets it, so a NETINFO that arrives
  // ahead of VERSIONS ends here. The cell is dropped and the connection stays up.
  if (conn->link_proto < 2) {
    log_fn(severity, LD_OR, "Received a NETINFO cell on %s connection; "
           "dropping.", conn->link_proto == 0 ? "non-versioned" : "a v1");
    return false;
  }
  // Once open_link has opened the connection this state is over, so a repeated NETINFO is dropped
  // instead of changing the addresses and canonical flags again.
  if (conn->base_.state != OR_CONN_STATE_OR_HANDSHAKING_V3) {
    log_fn(severity, LD_OR, "Received a NETINFO cell on non-handshaking "
           "connection; dropping.");
    return false;
  }
  // Holds because the VERSIONS handler sets link_proto and received_versions together; a change
  // that sets one without the other would abort here.
  vek_assert(conn->handshake_state && conn->handshake_state->received_versions);
  return true;
}

// The peer never proved an identity: it is a client.
void mark_channel_tls_endpoint_as_client(channel_tls_t *chan) {
  or_connection_t *conn = chan->conn;
  const or_handshake_state_t *hs = conn->handshake_state;
  // The caller comes here only while hs->authenticated is unset. These checks abort if an identity
  // was recorded all the same, because such a peer must not be treated as a client.
  vek_assert(safe_mem_is_zero(hs->authenticated_rsa_peer_id, DIGEST_LEN));
  vek_assert(safe_mem_is_zero(hs->authenticated_ed25519_peer_id.pubkey,
                              ED25519_PUBKEY_LEN));
  channel_t *base = channel_tls_to_base(chan);
  channel_mark_client(base);
  // The null stands where a peer identity would go, as this peer gave none. The last argument is
  // true for version 3 and false from version 4 on, the same boundary apply_version uses for wide
  // circuit ids.
  channel_set_circid_type(base, nullptr, conn->link_proto < 4);
  connection_or_init_conn_from_address(
      conn, &conn->base_.addr, conn->base_.port,
      reinterpret_cast<const char *>(hs->authenticated_rsa_peer_id), nullptr,
      0);
}

// Whether ME (our descriptor) has the address MY_APPARENT of the family
// the peer's OTHER_ADDR record names.
bool peer_sees_our_advertised_addr(const routerinfo_t *me,
                                   const netinfo_addr_t *other_addr,
                                   const vek_addr_t *my_apparent) {
  // The type and the length must agree: 4 with 4 bytes is IPv4, 6 with 16 bytes is IPv6. Another
  // pair, such as type 4 with 16 bytes, counts as not matching.
  const uint8_t type = netinfo_addr_get_addr_type(other_addr);
  const uint8_t len = netinfo_addr_get_len(other_addr);
  if (type == 4 && len == 4)
    return same_addr(my_apparent, &me->ipv4_addr);
  // A descriptor may carry no IPv6 address; the null test keeps an unset one from counting as a
  // match.
  if (type == 6 && len == 16)
    return !vek_addr_is_null(&me->ipv6_addr) &&
           same_addr(my_apparent, &me->ipv6_addr);
  return false;
}

// The peer names the address it connected from among its own: the link
// goes to an address it advertises.
void note_canonical_from_my_addrs(or_connection_t *conn,
                                  const netinfo_cell_t *netinfo) {
  // An unreadable entry costs only itself and the search goes on, unlike a bad other_addr, which
  // closes the link. If no entry matches, the connection's canonical flag is left as it was, not
  // cleared.
  for (size_t i = 0; i < netinfo_cell_getlen_my_addrs(netinfo); ++i) {
    vek_addr_t addr;
    if (vek_addr_from_netinfo_addr(
            &addr, netinfo_cell_getconst_my_addrs(netinfo, i)) < 0) {
      log_fn(get_protocol_warning_severity_level(), LD_OR,
             "Bad address in netinfo cell; Skipping.");
      continue;
    }
    // Only addresses are compared, so the port we are connected to plays no part.
    if (same_addr(&addr, &conn->base_.addr)) {
      connection_or_set_canonical(conn, 1);
      return;
    }
  }
}

// Says so when we think the link canonical and the peer will not.
void note_canonical_disagreement(channel_tls_t *chan, const routerinfo_t *me,
                                 const vek_addr_t *my_apparent) {
  channel_t *base = channel_tls_to_base(chan);
  // Needs both verdicts settled first: is_canonical_to_peer from the caller and our own view from
  // note_canonical_from_my_addrs. That is why it is called after both. Without a descriptor there
  // is no address of ours to compare, so nothing is said.
  if (!me || base->is_canonical_to_peer || !channel_is_canonical(base))
    return;
  const char *theirs = vek_addr_family(my_apparent) == AF_UNSPEC
                           ? "<none>"
                           : fmt_and_decorate_addr(my_apparent);
  // Copied because the formatting helpers run again for the other arguments of the log line and
  // could reuse the buffer this text sits in.
  char *theirs_copy = vek_strdup(safe_str_opts(nullptr, theirs));
  log_info(LD_OR,
           "We made a connection to a relay at %s (fp=%s) but we think "
           "they will not consider this connection canonical. They think "
           "we are at %s, but we think its %s.",
           safe_str_opts(nullptr, connection_describe_peer(
                                      OR_TO_CONN(chan->conn))),
           safe_str_opts(nullptr, hex_str(chan->conn->identity_digest,
                                          DIGEST_LEN)),
           theirs_copy, safe_str_opts(nullptr, fmt_addr(&me->ipv4_addr)));
  vek_free(theirs_copy);
}

// Reports a peer clock that is far from ours, when the peer is worth
// believing: one we dialled, or a relay we know.
void note_skew(or_connection_t *conn, bool started_here, long skew) {
  // SKEW is our time minus the peer's, so a positive value means the peer's clock is behind. With
  // ours at 10000 and theirs at 5000 it is 5000 and goes on; the caller passes 0 when the timing
  // was no use, which stops here.
  if (labs(skew) <= NETINFO_NOTICE_SKEW)
    return;
  const char *id = reinterpret_cast<const char *>(conn->identity_digest);
  // A connection we dialled has already passed the caller's authentication check. An incoming one
  // may be a client, so its clock counts only if its digest belongs to a known relay.
  if (!started_here && !connection_or_digest_is_known_relay(id))
    return;
  const bool trusted = router_digest_is_trusted_dir_type(id, NO_DIRINFO);
  clock_skew_warning(OR_TO_CONN(conn), skew, trusted, LD_GENERAL,
                     "NETINFO cell", "OR");
}

// Opens CONN after a good NETINFO, or closes it.
void open_link(or_connection_t *conn, const vek_addr_t *my_apparent) {
  // Opening can still fail after a good cell. The connection is then closed for error, and
  // returning keeps the success line out of the log.
  if (connection_or_set_state_open(conn) < 0) {
    log_fn(get_protocol_warning_severity_level(), LD_OR,
           "Got good NETINFO cell on %s; but was unable to make the OR "
           "connection become open.", connection_describe(OR_TO_CONN(conn)));
    connection_or_close_for_error(conn, 0);
    return;
  }
  log_info(LD_OR,
           "Got good NETINFO cell on %s; OR connection is now open, using "
           "protocol version %d. Its ID digest is %s. Our address is "
           "apparently %s.", connection_describe(OR_TO_CONN(conn)),
           int(conn->link_proto), hex_str(conn->identity_digest, DIGEST_LEN),
           vek_addr_family(my_apparent) == AF_UNSPEC
               ? "<none>"
               : safe_str_client_opts(nullptr, fmt_and_decorate_addr(my_apparent)));
}

}  // namespace

// Runs in a fixed order: check that the cell may come now, settle who the peer is, parse, record
// addresses and canonical flags, send our own NETINFO if still owed, then open. A cell at the
// wrong time is only dropped; failures after that close the connection.
void channel_tls_process_netinfo_cell(cell_t *cell, channel_tls_t *chan) {
  vek_assert(cell);
  vek_assert(chan);
  or_connection_t *conn = chan->conn;
  vek_assert(conn);
  const time_t now = time(nullptr);
  const routerinfo_t *me = router_get_my_routerinfo();
  if (!can_process_netinfo_cell(conn))
    return;
  const bool started_here = connection_or_nonopen_was_started_here(conn);
  or_handshake_state_t *hs = conn->handshake_state;
  // When we dialled, the other side has to have proved its identity by now. An incoming peer that
  // has not is no error: it is taken for a client just below.
  if (started_here && !hs->authenticated) {
    log_fn(get_protocol_warning_severity_level(), LD_OR,
           "Got a NETINFO cell from server, but no authentication.  Closing "
           "the connection.");
    connection_or_close_for_error(conn, 0);
    return;
  }
  // Done before parsing, and before anything below reads the connection's identity digest.
  if (!started_here && !hs->authenticated)
    mark_channel_tls_endpoint_as_client(chan);

  netinfo_cell_t *parsed = nullptr;
  // A fixed cell carries no payload length of its own, so the whole payload is offered. Only a
  // negative result is a failure; bytes left over after the last field are accepted.
  if (netinfo_cell_parse(&parsed, cell->payload, CELL_PAYLOAD_SIZE) < 0) {
    log_fn(get_protocol_warning_severity_level(), LD_OR,
           "Failed to parse NETINFO cell - closing connection.");
    connection_or_close_for_error(conn, 0);
    return;
  }
  // From here the parsed cell is freed on each return path, including the early one for a bad
  // address.
  netinfo_cell_ptr netinfo(parsed);
  long apparent_skew = 0;
  // Past the window a slow handshake would look like a wrong clock, so the skew stays 0. With
  // VERSIONS sent at 1000, now at 1010 and a peer timestamp of 5000, the skew is -3990 and large
  // enough to report; at 1180 the 180 seconds are up and it is 0.
  if (now - hs->sent_versions_at < NETINFO_NOTICE_SKEW_AFTER_VERSIONS)
    apparent_skew = long(now - time_t(netinfo_cell_get_timestamp(parsed)));

  vek_addr_t my_apparent;
  vek_addr_make_unspec(&my_apparent);
  const netinfo_addr_t *other_addr = netinfo_cell_getconst_other_addr(parsed);
  if (vek_addr_from_netinfo_addr(&my_apparent, other_addr) < 0) {
    connection_or_close_for_error(conn, 0);
    return;
  }
  channel_t *base = channel_tls_to_base(chan);
  // A bridge never sets this flag, even when the addresses agree. The flag is only raised here,
  // never lowered, so a mismatch leaves its earlier value.
  if (me && !get_options()->BridgeRelay &&
      peer_sees_our_advertised_addr(me, other_addr, &my_apparent))
    base->is_canonical_to_peer = 1;
  if (me)
    vek_addr_copy(&base->addr_according_to_peer, &my_apparent);
  note_canonical_from_my_addrs(conn, parsed);
  // Last use of the parsed cell. other_addr points into it and must not be read after this, while
  // my_apparent is our own copy and stays valid.
  netinfo.reset();

  note_canonical_disagreement(chan, me, &my_apparent);
  note_skew(conn, started_here, apparent_skew);
  // Passes on the address the peer sees us at, along with the peer's own address and digest, so
  // that the suggestion can be tied to who made it.
  relay_address_new_suggestion(
      &my_apparent, &conn->base_.addr,
      reinterpret_cast<const char *>(conn->identity_digest));
  // A responder already sent its NETINFO at the end of channel_tls_process_versions_cell, and this
  // flag prevents a second one. Whoever still owes it sends it now, before the connection opens.
  if (!hs->sent_netinfo && connection_or_send_netinfo(conn) < 0) {
    connection_or_close_for_error(conn, 0);
    return;
  }
  open_link(conn, &my_apparent);
  assert_connection_ok(OR_TO_CONN(conn), time(nullptr));
}
