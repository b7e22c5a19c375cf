// EXTEND2 at a relay: the checks, the next hop's channel, the CREATE2.
#include "feature/relay/circuitbuild_relay.h"

#include <cstring>

#include "app/config/config.h"
#include "app/config/safelogging.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/onion.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

// Turns a client's extend request into a create cell for the next relay. circuit_extend first runs
// the acceptance checks, which also add a missing Ed25519 key, then takes missing addresses from
// the directory and asks for a channel to the next hop. If one is ready, the create cell goes out
// at once; otherwise circuit_open_connection_for_extend stores the hop and a copy of the cell on
// the circuit and leaves it waiting. The parsed request lives on circuit_extend's stack, so
// whatever must outlast the call is copied. On the circuit, n_hop marks a hop being waited for and
// n_chan an attached channel; either one blocks a further extend.
const char *family_name(const vek_addr_t *addr) {
  return vek_addr_family(addr) == AF_INET6 ? "IPv6" : "IPv4";
}

bool addr_port_ok(const vek_addr_port_t *ap) {
  return circuit_extend_addr_port_is_valid(ap, false, false, LOG_INFO);
}

bool ed_is_zero(const uint8_t *ed) { return fast_mem_is_zero(
    reinterpret_cast<const char *>(ed), 32); }

// Step 7: a known relay that authenticates by Ed25519 gets its key named.
void fill_ed_identity(extend_cell_t *ec, const node_t *node) {
  // A key the client named is kept, even if the directory lists another for the same relay.
  if (!ed_is_zero(ec->ed_pubkey) || !node ||
      !node_supports_ed25519_link_authentication(node, true))
    return;
  if (const ed25519_public_key_t *ed = node_get_ed25519_id(node))
    memcpy(ec->ed_pubkey, ed->pubkey, sizeof(ec->ed_pubkey));
}

// AP, an absent slot shown as the null address of FAMILY.
vek_addr_port_t slot_for_log(const vek_addr_port_t &ap, sa_family_t family) {
  vek_addr_port_t shown = ap;
  // family_name says "IPv4" for whatever is not AF_INET6, so without this an absent IPv6 slot
  // would be logged as an IPv4 address.
  if (vek_addr_family(&ap.addr) == AF_UNSPEC)
    vek_addr_make_null(&shown.addr, family);
  return shown;
}

// Logs why neither (every diagnostic) or one (only a private address) of
// EC's addresses can be used.
void log_bad_addresses(const extend_cell_t *ec, bool ipv4_ok, bool ipv6_ok) {
  const int severity = get_protocol_warning_severity_level();
  // Passed as the log_zero_addrs argument: a request with a good IPv4 address and no IPv6 one is
  // normal and logs nothing, while with both unusable the empty slot is part of the reason for
  // refusing.
  const bool both_bad = !ipv4_ok && !ipv6_ok;
  if (!ipv4_ok) {
    const vek_addr_port_t ap = slot_for_log(ec->orport_ipv4, AF_INET);
    circuit_extend_addr_port_is_valid(&ap, both_bad, true, severity);
  }
  if (!ipv6_ok) {
    const vek_addr_port_t ap = slot_for_log(ec->orport_ipv6, AF_INET6);
    circuit_extend_addr_port_is_valid(&ap, both_bad, true, severity);
  }
}

// Step 9: the request must not lead back where the circuit came from.
bool extends_to_previous_hop(const extend_cell_t *ec, const channel_t *p_chan) {
  const int severity = get_protocol_warning_severity_level();
  if (vek_memeq(ec->node_id, p_chan->identity_digest, DIGEST_LEN)) {
    log_fn(severity, LD_PROTOCOL,
           "Client asked me to extend back to the previous hop.");
    return true;
  }
  // Without the zero test, a request that names no key would match a previous hop whose channel
  // has no key either, and be refused wrongly.
  if (!ed_is_zero(ec->ed_pubkey) &&
      vek_memeq(ec->ed_pubkey, p_chan->ed25519_identity.pubkey, 32)) {
    log_fn(severity, LD_PROTOCOL,
           "Client asked me to extend back to the previous hop "
           "(by Ed25519 ID).");
    return true;
  }
  return false;
}

// Step 10: addresses the request left out come from the directory.
void fill_addresses_from_node(extend_cell_t *ec, const node_t *node) {
  if (!node)
    return;
  vek_addr_port_t ap;
  memset(&ap, 0, sizeof(ap));
  node_get_prim_orport(node, &ap);
  // Only a null address is filled in. One that the client did send is kept, even if it failed the
  // checks, so the directory never overrides the request.
  if (vek_addr_is_null(&ec->orport_ipv4.addr) && !vek_addr_is_null(&ap.addr))
    ec->orport_ipv4 = ap;
  // Cleared again so that the IPv4 result cannot end up in the IPv6 slot if the second lookup
  // writes nothing.
  memset(&ap, 0, sizeof(ap));
  node_get_pref_ipv6_orport(node, &ap);
  if (vek_addr_is_null(&ec->orport_ipv6.addr) && !vek_addr_is_null(&ap.addr))
    ec->orport_ipv6 = ap;
}

// Steps 1 to 9: whether MSG may be handled at all on CIRC; fills *EC.
bool extend_request_acceptable(const relay_msg_t *msg, circuit_t *circ,
                               extend_cell_t *ec) {
  const int severity = get_protocol_warning_severity_level();
  if (!server_mode(get_options())) {
    log_fn(severity, LD_PROTOCOL,
           "Got an extend cell, but running as a client. Closing.");
    return false;
  }
  // This test and the next let a circuit be extended from here only once: n_chan is set when a
  // channel was found at once, n_hop while one is being waited for.
  if (circ->n_chan) {
    log_fn(severity, LD_PROTOCOL, "n_chan already set. Bug/attack. Closing.");
    return false;
  }
  if (circ->n_hop) {
    log_fn(severity, LD_PROTOCOL,
           "conn to next hop already launched. Bug/attack. Closing.");
    return false;
  }
  // Other commands are refused before the body is parsed, and without a log line.
  if (msg->command != RELAY_COMMAND_EXTEND2)
    return false;
  if (extend_cell_parse(ec, msg->command, msg->body, msg->length) < 0) {
    log_fn(severity, LD_PROTOCOL, "Can't parse extend cell. Closing circuit.");
    return false;
  }
  if (vek_digest_is_zero(reinterpret_cast<const char *>(ec->node_id))) {
    log_fn(severity, LD_PROTOCOL,
           "Client asked me to extend without specifying an id_digest.");
    return false;
  }
  // Comes before the previous-hop check at the end, so that a key learned from the directory is
  // compared there too.
  fill_ed_identity(ec, node_get_by_id(reinterpret_cast<const char *>(ec->node_id)));
  const bool ipv4_ok = addr_port_ok(&ec->orport_ipv4);
  const bool ipv6_ok = addr_port_ok(&ec->orport_ipv6);
  if (!ipv4_ok || !ipv6_ok)
    log_bad_addresses(ec, ipv4_ok, ipv6_ok);
  // One usable address is enough. Directory addresses are added only after this function succeeds,
  // so a request without a usable address is refused even when the relay is known.
  if (!ipv4_ok && !ipv6_ok)
    return false;
  // The magic number is checked before the circuit is treated as an or_circuit_t, because p_chan
  // exists only in that type.
  if (BUG(circ->magic != OR_CIRCUIT_MAGIC))
    return false;
  const channel_t *p_chan = TO_OR_CIRCUIT(circ)->p_chan;
  if (BUG(!p_chan))
    return false;
  return !extends_to_previous_hop(ec, p_chan);
}

}  // namespace

bool circuit_extend_addr_port_is_valid(const vek_addr_port_t *ap,
                                       bool log_zero_addrs,
                                       bool log_internal_addrs,
                                       int log_level) {
  if (!vek_addr_is_valid(&ap->addr, 0) || ap->port == 0) {
    if (log_zero_addrs)
      log_fn(log_level, LD_PROTOCOL,
             "Client asked me to extend to a zero destination port or %s "
             "address '%s'.",
             family_name(&ap->addr),
             safe_str_opts(nullptr, fmt_addrport(&ap->addr, ap->port)));
    return false;
  }
  if (vek_addr_is_internal(&ap->addr, 0) &&
      !get_options()->ExtendAllowPrivateAddresses) {
    if (log_internal_addrs)
      log_fn(log_level, LD_PROTOCOL,
             "Client asked me to extend to a private %s address '%s'.",
             family_name(&ap->addr),
             safe_str_opts(nullptr, fmt_addrport(&ap->addr, ap->port)));
    return false;
  }
  return true;
}

int circuit_extend(const relay_msg_t *msg, circuit_t *circ) {
  if (BUG(!msg) || BUG(!circ))
    return -1;
  extend_cell_t ec;
  memset(&ec, 0, sizeof(ec));
  if (!extend_request_acceptable(msg, circ, &ec))
    return -1;
  const char *node_id = reinterpret_cast<const char *>(ec.node_id);
  fill_addresses_from_node(&ec, node_get_by_id(node_id));
  // Checked afresh because the directory may have filled a slot since the first check, and its
  // addresses must pass the same rules. A slot that fails is withheld from the channel search as a
  // null pointer.
  const bool ipv4_ok = addr_port_ok(&ec.orport_ipv4);
  const bool ipv6_ok = addr_port_ok(&ec.orport_ipv6);
  ed25519_public_key_t ed_id;
  memcpy(ed_id.pubkey, ec.ed_pubkey, sizeof(ed_id.pubkey));
  const char *msg_out = nullptr;
  int should_launch = 0;
  channel_t *n_chan = channel_get_for_extend(
      node_id, &ed_id, ipv4_ok ? &ec.orport_ipv4.addr : nullptr,
      ipv6_ok ? &ec.orport_ipv6.addr : nullptr, false, &msg_out,
      &should_launch);
  if (!n_chan) {
    log_debug(LD_CIRC | LD_OR, "Next router IPv4 (%s): %s.",
              fmt_addrport(&ec.orport_ipv4.addr, ec.orport_ipv4.port),
              msg_out ? msg_out : "????");
    log_debug(LD_CIRC | LD_OR, "Next router IPv6 (%s).",
              fmt_addrport(&ec.orport_ipv6.addr, ec.orport_ipv6.port));
    // The result is 0 even if the launch fails in here: the circuit has then been marked for close
    // already, and -1 would ask the caller to close it again.
    circuit_open_connection_for_extend(&ec, TO_OR_CIRCUIT(circ),
                                       should_launch);
    return 0;
  }
  vek_assert(!circ->n_hop);
  // The delivery call below takes no channel argument, so the channel has to be on the circuit
  // first.
  circ->n_chan = n_chan;
  log_debug(LD_CIRC, "n_chan is %s.", channel_describe_peer(n_chan));
  return circuit_deliver_create_cell(circ, &ec.create_cell, 1) < 0 ? -1 : 0;
}

void circuit_open_connection_for_extend(const extend_cell_t *ec,
                                        or_circuit_t *circ,
                                        int should_launch) {
  circuit_t *base = &circ->base_;
  const bool ipv4_ok = addr_port_ok(&ec->orport_ipv4);
  const bool ipv6_valid = addr_port_ok(&ec->orport_ipv6);
  const bool ipv6_ok =
      ipv6_valid && router_can_extend_over_ipv6(get_options());
  // Reached when the request's only usable address is IPv6 and this relay cannot extend over it.
  // With a usable IPv4 address the code goes on with that instead.
  if (!ipv4_ok && ipv6_valid && !ipv6_ok) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Received IPv6-only extend, but we don't have an IPv6 ORPort.");
    circuit_mark_for_close(base, END_CIRC_REASON_CONNECTFAILED);
    return;
  }
  // With both families usable, a draw of 0 or 1 picks IPv6 half of the time. With only one usable,
  // the conditions settle the choice before a number is drawn.
  const bool use_ipv6 =
      ipv6_ok &&
      (!ipv4_ok || crypto_fast_rng_get_uint(get_thread_fast_rng(), 2) == 0);
  const vek_addr_port_t &chosen = use_ipv6 ? ec->orport_ipv6 : ec->orport_ipv4;
  ed25519_public_key_t ed_id;
  memcpy(ed_id.pubkey, ec->ed_pubkey, sizeof(ed_id.pubkey));
  base->n_hop = extend_info_new(nullptr,
                                ec->node_id, &ed_id, nullptr, &chosen.addr,
                                chosen.port, nullptr);
  // EC belongs to the caller and may be gone when the channel opens, so the circuit keeps its own
  // copy of the create cell.
  base->n_chan_create_cell = static_cast<create_cell_t *>(
      vek_memdup(&ec->create_cell, sizeof(ec->create_cell)));
  // Hop, cell and state are all in place before the connect below, which may already have finished
  // when it returns.
  circuit_set_state(base, CIRCUIT_STATE_CHAN_WAIT);
  // Without a launch the circuit simply stays in CHAN_WAIT, with its hop and cell stored.
  if (!should_launch)
    return;
  if (!channel_connect_for_circuit(base->n_hop, nullptr, 0)) {
    log_info(LD_CIRC, "Launching n_chan failed. Closing circuit.");
    circuit_mark_for_close(base, END_CIRC_REASON_CONNECTFAILED);
    return;
  }
  log_debug(LD_CIRC, "connecting in progress (or finished). Good.");
}
