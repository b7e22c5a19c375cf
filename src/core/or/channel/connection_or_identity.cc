// The peer of an OR connection: its expected and learned identities, the
// nickname it is logged under, and whether the connection goes to an
// address the peer advertises (canonical), with the idle timeout that
// follows.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/mainloop/connection.h"
#include "core/or/channel/channel.h"
#include "core/or/padding/channelpadding.h"
#include "core/or/channel/channeltls.h"
#include "core/or/conn_type.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/connection_or_internal.h"
#include "core/or/channel/or_connection_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

// Keeps what an OR connection knows about its peer in step with its channel and the directory. The
// connection holds the RSA identity digest, the channel holds the Ed25519 key, and
// connection_or_set_identity_digest updates both. connection_or_init_conn_from_address sets the
// identity first, then sizes the bucket, stores the address and checks canonicity, since the later
// steps read what the earlier ones set. Canonicity in turn picks the idle timeout. A connection
// may have no channel, so the lookups through it handle null.
bool id_digest_is_zero(const uint8_t *digest) {
  return fast_mem_is_zero(reinterpret_cast<const char *>(digest), DIGEST_LEN);
}

// The channel is embedded in the TLS channel as base_. The result is mutable even for a const
// connection and null when no channel is attached.
channel_t *channel_of(const or_connection_t *conn) {
  return conn->chan ? &conn->chan->base_ : nullptr;
}

void set_peer_nickname(or_connection_t *conn, const char *nickname) {
  // The old name is freed before the new one is copied, so nickname must not point at
  // conn->peer_nickname.
  vek_free(conn->peer_nickname);
  conn->peer_nickname = vek_strdup(nickname);
}

// "$" and the 40 upper-case hex digits of the identity.
void set_hex_nickname(or_connection_t *conn) {
  // Room for '$', 40 hex digits and the terminating NUL: 42 bytes, of which base16_encode gets the
  // last 41.
  char nickname[HEX_DIGEST_LEN + 2];
  nickname[0] = '$';
  base16_encode(nickname + 1, HEX_DIGEST_LEN + 1, conn->identity_digest,
                DIGEST_LEN);
  set_peer_nickname(conn, nickname);
}

// The node CONN's identity names, unless its Ed25519 key disagrees with
// the one the channel expects.
const node_t *node_of(const or_connection_t *conn) {
  const node_t *node =
      node_get_by_id(reinterpret_cast<const char *>(conn->identity_digest));
  const channel_t *chan = channel_of(conn);
  // The key is compared only for a node that supports Ed25519 link authentication. On a mismatch
  // the caller sees no node at all, so the peer is logged under its hex identity and is not made
  // canonical.
  if (node && node_supports_ed25519_link_authentication(node, true) &&
      !node_ed25519_id_matches(node, chan ? &chan->ed25519_identity : nullptr))
    return nullptr;
  return node;
}

}  // namespace

// Looks the peer up by identity and compares the address in use with the ones its node advertises.
// It can set the canonical flag but never clears it: with no node or no match, the flag stays as
// it was.
void connection_or_check_canonicity(or_connection_t *conn, int started_here) {
  (void)started_here;
  const node_t *node = node_of(conn);
  if (node) {
    vek_addr_port_t v4, v6;
    node_get_prim_orport(node, &v4);
    node_get_pref_ipv6_orport(node, &v6);
    const vek_addr_t *addr = &conn->base_.addr;
    // Only the addresses are compared; a different port does not stand in the way of being
    // canonical.
    if (vek_addr_compare(addr, &v4.addr, CMP_EXACT) == 0 ||
        vek_addr_compare(addr, &v6.addr, CMP_EXACT) == 0)
      connection_or_set_canonical(conn, 1);
    // Stored whether or not the address matched, in the family of the connection: an IPv4
    // connection gets the primary ORPort, any other the preferred IPv6 one.
    conn->canonical_addr_port =
        vek_addr_family(addr) == AF_INET ? v4 : v6;
    set_peer_nickname(conn, node_get_nickname(node));
  } else {
    set_hex_nickname(conn);
  }
  if (conn->chan) channel_tls_update_marks(conn);
}

void connection_or_init_conn_from_address(or_connection_t *conn,
                                          const vek_addr_t *addr,
                                          uint16_t port,
                                          const char *id_digest,
                                          const ed25519_public_key_t *ed_id,
                                          int started_here) {
  log_debug(LD_HANDSHAKE, "init conn from address %s: %s, %s (%d)",
            fmt_addr(addr), hex_str(id_digest, DIGEST_LEN),
            ed_id ? ed25519_fmt(ed_id) : "<null>", started_here);
  // The identity comes first because the bucket size depends on whether this digest belongs to a
  // known relay.
  connection_or_set_identity_digest(conn, id_digest, ed_id);
  connection_or_update_token_bucket(conn, true);
  connection_t *base = OR_TO_CONN(conn);
  base->port = port;
  vek_addr_copy(&base->addr, addr);
  // An address text that is already there is kept; the numeric form only fills a gap.
  if (!base->address) base->address = vek_strdup(fmt_addr(addr));
  connection_or_check_canonicity(conn, started_here);
}

// Sets the peer's identities under one rule: each may go from unset to set, but a set one may not
// change or be dropped. A call that breaks the rule is logged as a bug and changes nothing, and
// one that repeats the present identities returns early. rsa_digest must not point into
// conn->identity_digest, which can be zeroed before the copy.
void connection_or_set_identity_digest(or_connection_t *conn,
                                       const char *rsa_digest,
                                       const ed25519_public_key_t *ed_id) {
  vek_assert(conn && rsa_digest);
  channel_t *chan = channel_of(conn);
  log_info(LD_HANDSHAKE, "Set identity digest for %s at %p: %s %s.",
           connection_describe(OR_TO_CONN(conn)), static_cast<void *>(conn),
           hex_str(rsa_digest, DIGEST_LEN), ed25519_fmt(ed_id));
  log_info(LD_HANDSHAKE, "   (Previously: %s %s)",
           hex_str(conn->identity_digest, DIGEST_LEN),
           chan ? ed25519_fmt(&chan->ed25519_identity) : "<null>");

  const bool rsa_id_was_set = !id_digest_is_zero(conn->identity_digest);
  const bool ed_id_was_set =
      chan && connection_or_ed_key_is_set(&chan->ed25519_identity);
  const bool new_ed_id_is_set = connection_or_ed_key_is_set(ed_id);
  const bool rsa_changed =
      memcmp(conn->identity_digest, rsa_digest, DIGEST_LEN) != 0;
  // With both keys unset this is false. The order of the tests matters: the keys are compared only
  // when both are set, which also means that chan and ed_id are not null.
  const bool ed_changed =
      ed_id_was_set != new_ed_id_is_set ||
      (ed_id_was_set && new_ed_id_is_set &&
       !ed25519_pubkey_eq(ed_id, &chan->ed25519_identity));

  if (BUG(rsa_changed && rsa_id_was_set)) return;
  if (BUG(ed_changed && ed_id_was_set)) return;
  if (!rsa_changed && !ed_changed) return;

  // Reached with an RSA identity already set only when that identity stays the same and an Ed25519
  // key is new. The channel's identity is then cleared so that it can be set again as a pair.
  if (rsa_id_was_set) {
    memset(conn->identity_digest, 0, DIGEST_LEN);
    if (chan) channel_clear_identity_digest(chan);
  }
  memcpy(conn->identity_digest, rsa_digest, DIGEST_LEN);
  if (id_digest_is_zero(conn->identity_digest) && !new_ed_id_is_set) return;
  if (chan) channel_set_identity_digest(chan, rsa_digest, ed_id);
}

void connection_or_set_canonical(or_connection_t *conn, int is_canonical) {
  const unsigned flag = is_canonical ? 1 : 0;
  // A timeout of 0 means none has been chosen yet. So the first call goes through even if the flag
  // does not change, for example when a new connection is set to not canonical.
  if (conn->is_canonical == flag && conn->idle_timeout != 0) return;
  conn->is_canonical = flag;
  channel_t *chan = channel_of(conn);
  // A consensus may ask for more than the field holds: keep the longest.
  conn->idle_timeout = uint16_t(std::min<unsigned>(
      channelpadding_get_channel_idle_timeout(chan, flag), UINT16_MAX));
  log_info(LD_CIRC, "Channel %lu chose an idle timeout of %d.",
           chan ? static_cast<unsigned long>(chan->global_identifier) : 0UL,
           int(conn->idle_timeout));
}

// Either a consensus entry or a router descriptor is enough. size_bucket gives the global rate on
// this answer.
bool connection_or_digest_is_known_relay(const char *id_digest) {
  return router_get_consensus_status_by_id(id_digest) ||
         router_get_by_id_digest(id_digest);
}

// Zeroes the connection's own digest only; the channel keeps its identity.
void connection_or_clear_identity(or_connection_t *conn) {
  vek_assert(conn);
  memset(conn->identity_digest, 0, sizeof(conn->identity_digest));
}

void connection_or_clear_identity_map(void) {
  for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
    if (conn->type == CONN_TYPE_OR)
      connection_or_clear_identity(TO_OR_CONN(conn));
  }
}

// The result points into the channel, so it must not be used after the channel is gone. It is null
// for a null connection, for one without a channel and for a key that is not set.
const ed25519_public_key_t *connection_or_get_alleged_ed25519_id(
    const or_connection_t *conn) {
  const channel_t *chan = conn ? channel_of(conn) : nullptr;
  if (!chan || !connection_or_ed_key_is_set(&chan->ed25519_identity))
    return nullptr;
  return &chan->ed25519_identity;
}

// Without a channel, as after connection_or_about_to_close, the count is 0.
int connection_or_get_num_circuits(const or_connection_t *conn) {
  const channel_t *chan = channel_of(conn);
  return chan ? channel_num_circuits(chan) : 0;
}

time_t connection_or_client_used(const or_connection_t *conn) {
  const channel_t *chan = channel_of(conn);
  return chan ? channel_when_last_client(chan) : 0;
}

// A null pointer and an all-zero key both count as not set, so callers can pass an optional key
// without a check of their own.
bool connection_or_ed_key_is_set(const ed25519_public_key_t *key) {
  return key && !ed25519_public_key_is_zero(key);
}
