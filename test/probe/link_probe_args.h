// The command line of vek-link-probe, a test program that starts the
// daemon from its usual arguments and then opens one link and reports it:
//
//   vek-link-probe -f vekrc [daemon options] --connect ADDR:PORT --rsa HEX
//                  [--ed BASE64] [--hold SECONDS]
//   vek-link-probe -f vekrc [daemon options] --accept [--hold SECONDS]
//   vek-link-probe -f vekrc [daemon options] --connect ADDR:PORT
//                  --circuit fast|ntor|ntor3 --relay-dir DIR
//                  [--drop N] [--spoil] [--circuits N] [--purpose N]
//                  [--hold SECONDS]
//   vek-link-probe -f vekrc [daemon options]
//                  (--connect ADDR:PORT --relay-dir DIR)...
//                  (--begin HOST:PORT | --resolve NAME | --begin-dir)
//                  [--send FILE] [--again] [--out FILE]
//   vek-link-probe -f vekrc [daemon options]
//                  (--connect ADDR:PORT --relay-dir DIR)...
//                  (--intro [--unknown-key] [--twice] | --rendezvous)
//                  [--cell-len N] [--one-hop service|client] [--hold SECONDS]
//
// In circuit mode each --connect starts one hop, in order, and the
// --relay-dir after it names that relay's data directory (its keys).
// Several hops or a stream option put the probe in circuit mode (ntor
// handshakes unless --circuit says otherwise); the circuit goes through
// every hop, and the stream opens on its last hop; --send (with --begin or
// --begin-dir) writes FILE's bytes once the stream is connected, --again
// opens a second such stream on the same circuit once the first ended,
// --out keeps the bytes that come back (on both). --purpose gives the
// open circuit an origin purpose (5-26), as the onion-service code does,
// so that the padding machines of that purpose start on it.
//
// --intro and --rendezvous play an onion service and a client towards the
// last relay of the path (link_probe_onion.h): --unknown-key names a key
// no service established, --twice sends INTRODUCE1 a second time on the
// same circuit, --cell-len gives INTRODUCE1 (cut or padded) or the
// rendezvous cookie that many bytes, and --one-hop sends that role's
// circuit straight to the last relay.
//
// The probe's own options are taken out; everything else goes to the
// daemon in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/net/address.h"

// One relay of the path: where it listens and, in circuit mode, its data
// directory.
struct probe_hop_t {
  vek_addr_t addr{};
  uint16_t port = 0;
  std::string relay_dir;
};

// The stream a circuit-mode probe opens on its last hop.
enum class probe_stream_t { NONE, BEGIN, RESOLVE, BEGIN_DIR };

// The onion-service cells a circuit-mode probe exchanges with its last hop.
enum class probe_onion_t { NONE, INTRO, RENDEZVOUS };
// The side of an onion-service exchange a circuit plays.
enum class probe_role_t { NONE, SERVICE, CLIENT };

struct link_probe_args_t {
  bool connect = false;  // else accept
  std::vector<probe_hop_t> hops;  // --connect only; the link's peer first
  uint8_t rsa_id[20] = {};
  bool have_ed = false;
  ed25519_public_key_t ed_id{};
  int hold_seconds = 0;
  // Circuit mode: the handshake of every hop (1 CREATE_FAST, 2 ntor, 3
  // ntor v3; 0 for a bare link), the DROP cells to send once open, whether
  // to send one spoiled RELAY cell, and how many circuits to build at once.
  int circuit_handshake = 0;
  int drop = 0;
  bool spoil = false;
  int circuits = 1;
  int purpose = 0;  // the purpose the open circuit takes; 0 keeps it
  // The stream on the last hop: its kind, its target (HOST:PORT for
  // BEGIN, the name for RESOLVE), the file whose bytes it sends and the
  // file the bytes it receives go to (empty: none).
  probe_stream_t stream = probe_stream_t::NONE;
  std::string target;
  std::string send_file;
  std::string out_file;
  bool again = false;  // a second stream once the first ended
  // The onion-service exchange: its kind, whether INTRODUCE1 names an
  // unknown key or goes twice, the length of INTRODUCE1 or the cookie (-1:
  // as built), and the role whose circuit has one hop.
  probe_onion_t onion = probe_onion_t::NONE;
  bool unknown_key = false;
  bool twice = false;
  int cell_len = -1;
  probe_role_t one_hop = probe_role_t::NONE;
  std::vector<char *> daemon_argv;  // borrowed from argv; argv[0] first
};

// Reads ARGV into *OUT. 0, or -1 with the reason in *ERR.
int link_probe_parse_args(int argc, char **argv, link_probe_args_t *out,
                          std::string *err);
