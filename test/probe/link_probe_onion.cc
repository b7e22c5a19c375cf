#include "link_probe_onion.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/crypto/hs_ntor.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/link_specifier.h"
#include "core/or/circuit/onion.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_service.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "link_probe_args.h"
#include "link_probe_circuit.h"
#include "link_probe_tap.h"

namespace {

// What the exchange does next.
enum class step_t {
  ESTABLISH_INTRO,
  INTRODUCE1,
  INTRODUCE1_AGAIN,
  ESTABLISH_RENDEZVOUS,
  RENDEZVOUS1,
  DROP,
  DROP_BACK,
  DONE,
};

struct party_t {
  const char *name;
  probe_role_t role;
  uint32_t gid = 0;
  bool tapped = false;
  bool closed = false;
  crypt_path_t *e2e = nullptr;  // the end-to-end hop, once added
};

struct exchange_t {
  party_t service{"service", probe_role_t::SERVICE};
  party_t client{"client", probe_role_t::CLIENT};
  step_t next = step_t::DONE;
  // The relay command answering the last cell sent (0: none), and the
  // party it comes to.
  uint8_t awaited = 0;
  const party_t *awaited_by = nullptr;
  int64_t quiet_since = 0;  // the exchange's end, for the hold
  // The service's introduction point keys, the client's ephemeral key and
  // the rendezvous cookie: both ends of the handshakes live here.
  ed25519_keypair_t auth_kp{};
  curve25519_keypair_t enc_kp{};
  curve25519_keypair_t client_kp{};
  uint8_t cookie[HS_REND_COOKIE_LEN] = {};
  std::vector<uint8_t> introduce1;  // as sent
};

exchange_t ex;

party_t &party_of(const origin_circuit_t *circ) {
  return circ->global_identifier == ex.service.gid ? ex.service : ex.client;
}

origin_circuit_t *open_circuit(const party_t &p) {
  origin_circuit_t *circ = circuit_get_by_global_id(p.gid);
  if (!circ || circ->base_.marked_for_close ||
      circ->base_.state != CIRCUIT_STATE_OPEN)
    return nullptr;
  return circ;
}

// Sends COMMAND with LEN bytes of BODY on P's circuit to its last hop. 0
// or -1.
int send_on(const party_t &p, uint8_t command, const uint8_t *body,
            size_t len) {
  origin_circuit_t *circ = open_circuit(p);
  if (!circ)
    return -1;
  return relay_send_command_from_edge(0, &circ->base_, command,
                                      reinterpret_cast<const char *>(body),
                                      len, circ->cpath->prev);
}

// Adds the end-to-end hop keyed from SEED to P's circuit, as the two ends
// of a rendezvous do (the circuit keeps its general purpose so that the
// daemon's own onion-service code leaves it alone). 0 or -1.
int add_e2e_hop(party_t &p, const uint8_t *seed, bool service_side) {
  origin_circuit_t *circ = circuit_get_by_global_id(p.gid);
  crypt_path_t *hop =
      circ ? hs_circuit_new_e2e_hop(seed, DIGEST256_LEN, service_side)
           : nullptr;
  if (!hop)
    return -1;
  cpath_extend_linked_list(&circ->cpath, hop);
  p.e2e = hop;
  return 0;
}

// INTRODUCE1 for the service's introduction point (or for a key nobody
// established), cut or padded with zeros to --cell-len.
std::vector<uint8_t> build_introduce1(const link_probe_args_t &args) {
  ed25519_keypair_t unknown;
  ed25519_keypair_generate(&unknown, 0);
  hs_subcredential_t subcredential;
  crypto_rand(reinterpret_cast<char *>(&subcredential), sizeof(subcredential));
  curve25519_keypair_t rend_onion;
  curve25519_keypair_generate(&rend_onion, 0);
  uint8_t rend_id[DIGEST_LEN];
  crypto_rand(reinterpret_cast<char *>(rend_id), sizeof(rend_id));

  hs_cell_introduce1_data_t data{};
  data.auth_pk = args.unknown_key ? &unknown.pubkey : &ex.auth_kp.pubkey;
  data.enc_pk = &ex.enc_kp.pubkey;
  data.subcredential = &subcredential;
  data.onion_pk = &rend_onion.pubkey;
  data.rendezvous_cookie = ex.cookie;
  data.client_kp = &ex.client_kp;
  data.link_specifiers = smartlist_new();
  smartlist_add(data.link_specifiers, link_specifier_new_legacy_id(rend_id));
  std::vector<uint8_t> cell(RELAY_BODY_MAX_LEN);
  const ssize_t len = hs_cell_build_introduce1(&data, cell.data());
  hs_cell_introduce1_data_clear(&data);
  memwipe(&unknown, 0, sizeof(unknown));
  cell.resize(len > 0 ? size_t(len) : 0);
  if (len > 0 && args.cell_len >= 0)
    cell.resize(size_t(args.cell_len), 0);
  return cell;
}

// RENDEZVOUS1 with the service's half of the rendezvous handshake, padded
// with random bytes as a service pads it; the key seed goes to SEED_OUT.
// Empty when the handshake fails.
std::vector<uint8_t> build_rendezvous1(uint8_t *seed_out) {
  curve25519_keypair_t ephemeral;
  curve25519_keypair_generate(&ephemeral, 0);
  hs_ntor_rend_cell_keys_t keys;
  std::vector<uint8_t> cell;
  if (hs_ntor_service_get_rendezvous1_keys(&ex.auth_kp.pubkey, &ex.enc_kp,
                                           &ephemeral, &ex.client_kp.pubkey,
                                           &keys) == 0) {
    uint8_t info[HS_CELL_RENDEZVOUS_HANDSHAKE_INFO_LEN];
    memcpy(info, ephemeral.pubkey.public_key, CURVE25519_PUBKEY_LEN);
    memcpy(info + CURVE25519_PUBKEY_LEN, keys.rend_cell_auth_mac,
           sizeof(keys.rend_cell_auth_mac));
    cell.resize(RELAY_BODY_MAX_LEN);
    const ssize_t len = hs_cell_build_rendezvous1(
        ex.cookie, sizeof(ex.cookie), info, sizeof(info), cell.data());
    cell.resize(size_t(len));
    if (cell.size() < HS_LEGACY_RENDEZVOUS_CELL_SIZE) {
      const size_t at = cell.size();
      cell.resize(HS_LEGACY_RENDEZVOUS_CELL_SIZE);
      crypto_rand(reinterpret_cast<char *>(cell.data() + at),
                  cell.size() - at);
    }
    memcpy(seed_out, keys.ntor_key_seed, sizeof(keys.ntor_key_seed));
  }
  memwipe(&ephemeral, 0, sizeof(ephemeral));
  memwipe(&keys, 0, sizeof(keys));
  return cell;
}

// The client's side of RENDEZVOUS2: its MAC checked, then the end-to-end
// hop added. Prints the outcome.
void on_rendezvous2(const relay_msg_t &msg) {
  uint8_t info[HS_CELL_RENDEZVOUS_HANDSHAKE_INFO_LEN];
  hs_ntor_rend_cell_keys_t keys{};
  curve25519_public_key_t y;
  bool good = hs_cell_parse_rendezvous2(msg.body, msg.length, info,
                                        sizeof(info)) == 0;
  if (good) {
    memcpy(y.public_key, info, CURVE25519_PUBKEY_LEN);
    good = hs_ntor_client_get_rendezvous1_keys(&ex.auth_kp.pubkey,
                                               &ex.client_kp,
                                               &ex.enc_kp.pubkey, &y,
                                               &keys) == 0 &&
           hs_ntor_client_rendezvous2_mac_is_good(
               &keys, info + CURVE25519_PUBKEY_LEN) &&
           add_e2e_hop(ex.client, keys.ntor_key_seed, false) == 0;
  }
  memwipe(&keys, 0, sizeof(keys));
  printf("rendezvous2 %s\n", good ? "ok" : "bad");
}

bool is_onion_service_command(uint8_t command) {
  return command >= RELAY_COMMAND_ESTABLISH_INTRO &&
         command <= RELAY_COMMAND_INTRODUCE_ACK;
}

// Every onion-service cell of our circuits is read here; a DROP is ours
// when it came through the end-to-end hop.
bool read_onion_message(origin_circuit_t *circ, crypt_path_t *hop,
                        const relay_msg_t &msg) {
  party_t &p = party_of(circ);
  const bool service = &p == &ex.service;
  const bool e2e_drop = msg.command == RELAY_COMMAND_DROP && hop == p.e2e;
  if (!is_onion_service_command(msg.command) && !e2e_drop)
    return false;
  if (service && msg.command == RELAY_COMMAND_INTRO_ESTABLISHED) {
    printf("intro-established\n");
  } else if (service && msg.command == RELAY_COMMAND_INTRODUCE2) {
    const bool same = msg.length == ex.introduce1.size() &&
                      memcmp(msg.body, ex.introduce1.data(), msg.length) == 0;
    printf("introduce2 %s\n", same ? "same" : "differs");
  } else if (!service && msg.command == RELAY_COMMAND_INTRODUCE_ACK) {
    printf("introduce-ack %d\n",
           hs_cell_parse_introduce_ack(msg.body, msg.length));
  } else if (!service &&
             msg.command == RELAY_COMMAND_RENDEZVOUS_ESTABLISHED) {
    printf("rendezvous-established\n");
  } else if (!service && msg.command == RELAY_COMMAND_RENDEZVOUS2) {
    on_rendezvous2(msg);
  } else if (e2e_drop) {
    printf(service ? "spliced back\n" : "spliced\n");
  } else {
    printf("unexpected %s %d\n", p.name, int(msg.command));
  }
  fflush(stdout);
  if (msg.command == ex.awaited && &p == ex.awaited_by)
    ex.awaited = 0;
  return true;
}

// The party whose circuit sends STEP's cell.
party_t &sender_of(step_t step) {
  return step == step_t::ESTABLISH_INTRO || step == step_t::RENDEZVOUS1 ||
                 step == step_t::DROP
             ? ex.service
             : ex.client;
}

void expect_answer(uint8_t command, const party_t &by, step_t next) {
  ex.awaited = command;
  ex.awaited_by = &by;
  ex.next = next;
}

// Sends the cell of ex.next, which its party's open circuit can carry, and
// moves on. 0 or -1.
int take_step(const link_probe_args_t &args) {
  party_t &p = sender_of(ex.next);
  int r = -1;
  switch (ex.next) {
    case step_t::ESTABLISH_INTRO: {
      origin_circuit_t *circ = open_circuit(p);
      hs_service_config_t config{};
      hs_service_intro_point_t ip{};
      ip.auth_key_kp = ex.auth_kp;
      uint8_t cell[RELAY_BODY_MAX_LEN];
      const ssize_t len = hs_cell_build_establish_intro(
          reinterpret_cast<const char *>(circ->cpath->prev->rend_circ_nonce),
          &config, &ip, cell);
      memwipe(&ip, 0, sizeof(ip));
      if (len > 0)
        r = send_on(p, RELAY_COMMAND_ESTABLISH_INTRO, cell, size_t(len));
      expect_answer(RELAY_COMMAND_INTRO_ESTABLISHED, p, step_t::INTRODUCE1);
      break;
    }
    case step_t::INTRODUCE1:
      ex.introduce1 = build_introduce1(args);
      [[fallthrough]];
    case step_t::INTRODUCE1_AGAIN:
      if (!ex.introduce1.empty())
        r = send_on(p, RELAY_COMMAND_INTRODUCE1, ex.introduce1.data(),
                    ex.introduce1.size());
      expect_answer(RELAY_COMMAND_INTRODUCE_ACK, p,
            ex.next == step_t::INTRODUCE1 && args.twice
                ? step_t::INTRODUCE1_AGAIN
                : step_t::DONE);
      break;
    case step_t::ESTABLISH_RENDEZVOUS: {
      const size_t len =
          args.cell_len >= 0 ? size_t(args.cell_len) : sizeof(ex.cookie);
      std::vector<uint8_t> cell(std::max(len, sizeof(ex.cookie)));
      hs_cell_build_establish_rendezvous(ex.cookie, cell.data());
      r = send_on(p, RELAY_COMMAND_ESTABLISH_RENDEZVOUS, cell.data(), len);
      expect_answer(RELAY_COMMAND_RENDEZVOUS_ESTABLISHED, p,
                    step_t::RENDEZVOUS1);
      break;
    }
    case step_t::RENDEZVOUS1: {
      uint8_t seed[DIGEST256_LEN];
      const std::vector<uint8_t> cell = build_rendezvous1(seed);
      // The service keys its end-to-end hop as soon as RENDEZVOUS1 is out.
      if (!cell.empty() &&
          send_on(p, RELAY_COMMAND_RENDEZVOUS1, cell.data(), cell.size()) ==
              0)
        r = add_e2e_hop(p, seed, true);
      memwipe(seed, 0, sizeof(seed));
      expect_answer(RELAY_COMMAND_RENDEZVOUS2, ex.client, step_t::DROP);
      break;
    }
    case step_t::DROP:
      r = send_on(p, RELAY_COMMAND_DROP, nullptr, 0);
      expect_answer(RELAY_COMMAND_DROP, ex.client, step_t::DROP_BACK);
      break;
    case step_t::DROP_BACK:
      r = send_on(p, RELAY_COMMAND_DROP, nullptr, 0);
      expect_answer(RELAY_COMMAND_DROP, ex.service, step_t::DONE);
      break;
    case step_t::DONE:
      break;
  }
  return r;
}

// Notes circuits that closed since the last tick: nothing more can come.
void note_closed(party_t &p) {
  if (p.closed || !p.gid)
    return;
  const origin_circuit_t *circ = circuit_get_by_global_id(p.gid);
  if (circ && !circ->base_.marked_for_close)
    return;
  p.closed = true;
  printf("%s closed\n", p.name);
  fflush(stdout);
  ex.awaited = 0;
  ex.next = step_t::DONE;
}

}  // namespace

int probe_onion_launch(const link_probe_args_t &args) {
  ed25519_keypair_generate(&ex.auth_kp, 0);
  curve25519_keypair_generate(&ex.enc_kp, 0);
  curve25519_keypair_generate(&ex.client_kp, 0);
  crypto_rand(reinterpret_cast<char *>(ex.cookie), sizeof(ex.cookie));
  ex.next = args.onion == probe_onion_t::INTRO ? step_t::ESTABLISH_INTRO
                                               : step_t::ESTABLISH_RENDEZVOUS;
  const std::vector<probe_hop_t> last_only = {args.hops.back()};
  for (party_t *p : {&ex.service, &ex.client}) {
    origin_circuit_t *circ =
        probe_launch_path(args.one_hop == p->role ? last_only : args.hops,
                          args.circuit_handshake);
    if (!circ)
      return -1;
    p->gid = circ->global_identifier;
  }
  return 0;
}

int probe_onion_tick(const link_probe_args_t &args, int64_t now) {
  for (party_t *p : {&ex.service, &ex.client}) {
    // Tapped once open, before any cell of ours went out on it.
    origin_circuit_t *circ = open_circuit(*p);
    if (circ && !p->tapped) {
      probe_tap_circuit(circ, read_onion_message);
      p->tapped = true;
    }
    note_closed(*p);
  }
  if (ex.awaited)
    return -1;
  if (ex.next != step_t::DONE) {
    if (!open_circuit(sender_of(ex.next)))
      return -1;
    if (take_step(args) < 0) {
      printf("cannot send\n");
      return 1;
    }
    return -1;
  }
  if (!ex.quiet_since)
    ex.quiet_since = now;
  if (now - ex.quiet_since < args.hold_seconds)
    return -1;
  for (const party_t *p : {&ex.service, &ex.client})
    if (!p->closed)
      printf("%s open\n", p->name);
  return 0;
}
