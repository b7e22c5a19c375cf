// Test helper: two OR connections of this process joined back to back, an
// initiator (it dialled) and a responder (it accepted), each with its TLS
// channel and in the connection array, over a real TLS session pair on
// loopback. The sessions give each side its certificates and keying
// material; the cells do not travel through them: take() and give() move
// the bytes one side wrote into the other's input, so that a test can read,
// change or replace any cell in between and play a scripted peer. Needs
// relay_keys_env. Link vek_test_relay.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/tls/tls_test_util.h"

struct channel_tls_t;
struct ed25519_public_key_t;
struct or_connection_t;

// One cell as it was on the wire.
struct wire_cell_t {
  uint8_t command;
  uint32_t circ_id;
  std::string payload;
};

// The cells in BYTES: the first one (VERSIONS) with a 2-byte circuit id,
// the others with 4-byte ones when WIDE. A partial cell at the end is
// left out.
std::vector<wire_cell_t> split_cells(const std::string &bytes, bool wide);
// A variable cell's wire form.
std::string var_cell_wire(uint8_t command, const std::string &payload,
                          bool wide, uint32_t circ_id = 0);

class link_pair {
 public:
  link_pair();
  ~link_pair();
  link_pair(const link_pair &) = delete;
  link_pair &operator=(const link_pair &) = delete;

  bool ok() const { return initiator && responder; }
  // The initiator's side starts: it expects the peer identities RSA_ID
  // (20 bytes) and ED_ID (may be null) and writes its VERSIONS.
  void start(const uint8_t *rsa_id, const ed25519_public_key_t *ed_id);
  // What FROM wrote since the last call.
  std::string take(or_connection_t *from);
  // BYTES arrive at TO, which processes them.
  void give(or_connection_t *to, const std::string &bytes);
  // Moves what FROM wrote to the other side; the bytes moved.
  std::string deliver(or_connection_t *from);
  // Delivers both ways until neither side writes anything more.
  void run();
  or_connection_t *other(or_connection_t *conn) const {
    return conn == initiator ? responder : initiator;
  }

  or_connection_t *initiator = nullptr;
  or_connection_t *responder = nullptr;
  channel_tls_t *ichan = nullptr;
  channel_tls_t *rchan = nullptr;

 private:
  tls_test::session_pair sessions_;
};
