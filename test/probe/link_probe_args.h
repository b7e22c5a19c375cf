// The command line of vek-link-probe, a test program that starts the
// daemon from its usual arguments and then opens one link and reports it:
//
//   vek-link-probe -f vekrc [daemon options] --connect ADDR:PORT --rsa HEX
//                  [--ed BASE64] [--hold SECONDS]
//   vek-link-probe -f vekrc [daemon options] --accept [--hold SECONDS]
//   vek-link-probe -f vekrc [daemon options] --connect ADDR:PORT
//                  --circuit fast|ntor|ntor3 --relay-dir DIR
//                  [--drop N] [--spoil] [--circuits N] [--hold SECONDS]
//
// The probe's own options are taken out; everything else goes to the
// daemon in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/net/address.h"

struct link_probe_args_t {
  bool connect = false;  // else accept
  vek_addr_t addr{};     // --connect only
  uint16_t port = 0;
  uint8_t rsa_id[20] = {};
  bool have_ed = false;
  ed25519_public_key_t ed_id{};
  int hold_seconds = 0;
  // Circuit mode: the handshake of a one-hop circuit (1 CREATE_FAST, 2
  // ntor, 3 ntor v3; 0 for a bare link), the relay's data directory, the
  // DROP cells to send once open, whether to send one spoiled RELAY cell,
  // and how many circuits to build at once.
  int circuit_handshake = 0;
  std::string relay_dir;
  int drop = 0;
  bool spoil = false;
  int circuits = 1;
  std::vector<char *> daemon_argv;  // borrowed from argv; argv[0] first
};

// Reads ARGV into *OUT. 0, or -1 with the reason in *ERR.
int link_probe_parse_args(int argc, char **argv, link_probe_args_t *out,
                          std::string *err);
