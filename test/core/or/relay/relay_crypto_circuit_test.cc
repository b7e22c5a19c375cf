// Relay-cell crypto over whole circuits: an origin with three hops against
// the three relays' circuit states, in both schemes. Cells for each hop are
// passed on by the relays before it and recognised by that hop alone; the
// origin names the hop that sent a cell.
#include "core/or/relay/relay_crypto_circuit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/or/channel/cell_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "support/log_capture.h"

namespace {

constexpr uint8_t kRelayCommand = 3;  // RELAY
// Sizes the relay array and bounds the loops over hops; the tests also use the indexes 0 to 2
// directly.
constexpr int kHops = 3;

// The origin and the relay select their side of a scheme by separate numbers. For CGO these are 3
// and 4, so swapping them would set up the wrong side, while vek1 uses 0 for both.
struct scheme_t {
  const char *name;
  int client_alg, relay_alg;
  size_t key_len;
};
// A zero client_alg also marks the vek1 row when the tag length is checked, so a further scheme
// would need that check revisited.
const scheme_t kSchemes[] = {
    {"vek1", 0, 0, 72},
    {"CGO", 3, 4, 160},
};

// Hop I's key material.
std::vector<uint8_t> keys_for(int hop, size_t len) {
  // The bytes wrap modulo 256. Hop 0 starts 1, 14, 27 and hop 1 starts 32, 45, 58, so at each
  // position neighbouring hops differ by 31 and no two of the three share a key.
  std::vector<uint8_t> k(len);
  for (size_t i = 0; i < len; ++i) k[i] = uint8_t(hop * 31 + i * 13 + 1);
  return k;
}

// An origin circuit with three hops and the three relays' circuits, keyed
// pairwise. OPEN_HOPS hops are keyed and open; the rest stay closed.
struct circuit_fixture {
  origin_circuit_t origin{};
  or_circuit_t relays[kHops]{};

  explicit circuit_fixture(const scheme_t &s, int open_hops = kHops) {
    // The circuits are plain members and not made by the usual constructors, so the magic numbers
    // must be set by hand. The casts between circuit types assert on them, as the death test below
    // shows.
    origin.base_.magic = ORIGIN_CIRCUIT_MAGIC;
    origin.base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
    // One description serves all three hops; it is released after the loop, once the last hop has
    // been appended.
    extend_info_t *ei = extend_info_new("hop", nullptr, nullptr, nullptr,
                                        nullptr, 0, nullptr);
    for (int i = 0; i < kHops; ++i) {
      cpath_append_hop(&origin.cpath, ei);
      relays[i].base_.magic = OR_CIRCUIT_MAGIC;
      relays[i].base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
      const std::vector<uint8_t> k = keys_for(i, s.key_len);
      // The relay and the origin's hop get the same bytes. Every relay is keyed, even one whose
      // hop at the origin stays closed.
      EXPECT_EQ(0, relay_crypto_init(s.relay_alg, &relays[i].crypto, k.data(),
                                     k.size()));
      if (i < open_hops) {
        EXPECT_EQ(0, cpath_init_circuit_crypto(s.client_alg, hop(i), k.data(),
                                               k.size()));
        // No handshake runs here, so the state is set directly. The origin's walk over its hops
        // stops at the first one that is not open.
        hop(i)->state = CPATH_STATE_OPEN;
      }
    }
    extend_info_free(ei);
    cpath_assert_ok(origin.cpath);
  }
  ~circuit_fixture() {
    for (or_circuit_t &r : relays) relay_crypto_clear(&r.crypto);
    // The hops form a ring. Freeing starts at the second and ends on coming back to the head,
    // which goes last because the loop compares against it.
    crypt_path_t *cp = origin.cpath->next;
    while (cp != origin.cpath) {
      // The link must be read before the hop that holds it is freed.
      crypt_path_t *next = cp->next;
      cpath_free(cp);
      cp = next;
    }
    cpath_free(origin.cpath);
  }
  crypt_path_t *hop(int i) {
    crypt_path_t *cp = origin.cpath;
    while (i-- > 0) cp = cp->next;
    return cp;
  }
  circuit_t *relay(int i) { return &relays[i].base_; }
  circuit_t *client() { return &origin.base_; }
};

// A plain relay cell: recognized and digest fields zero, the rest varied.
cell_t plain_cell(uint8_t seed) {
  cell_t c{};
  c.command = kRelayCommand;
  for (size_t i = 0; i < CELL_PAYLOAD_SIZE; ++i)
    c.payload[i] = uint8_t(seed + i * 3);
  // Runs after the fill, which covers the whole payload. With seed 7 the payload starts 7, 0, 0,
  // 16, and bytes 5 to 8 are zero as well.
  memset(c.payload + 1, 0, 2);
  memset(c.payload + 5, 0, 4);
  return c;
}

// Copies the tag out of the hop's state, so it can be compared by length and content with the
// relay's copy.
std::vector<uint8_t> tag_of(crypt_path_t *hop) {
  size_t len = 0;
  const uint8_t *t = cpath_get_sendme_tag(hop, &len);
  return {t, t + len};
}
std::vector<uint8_t> tag_of(relay_crypto_t *crypto) {
  size_t len = 0;
  const uint8_t *t = relay_crypto_get_sendme_tag(crypto, &len);
  return {t, t + len};
}

// Sends a cell from the origin to hop TARGET; the relay index that
// recognised it (-1: none).
int send_outbound(circuit_fixture &f, int target, uint8_t seed) {
  cell_t cell = plain_cell(seed);
  // Encrypts for the target and for the hops before it; each relay in the loop below then removes
  // one layer from the same cell in place.
  relay_encrypt_cell_outbound(&cell, &f.origin, f.hop(target));
  for (int i = 0; i < kHops; ++i) {
    bool recognized = false;
    EXPECT_EQ(0, relay_decrypt_cell(f.relay(i), &cell, CELL_DIRECTION_OUT,
                                    nullptr, &recognized));
    // Stops here as a real relay would, so the relays beyond the target never see the cell and
    // their states do not advance.
    if (recognized) return i;
  }
  return -1;
}

// Sends a cell from relay SOURCE to the origin; the hop the origin names
// (-1: refused).
int send_inbound(circuit_fixture &f, int source, uint8_t seed) {
  cell_t cell = plain_cell(seed);
  EXPECT_EQ(0, relay_encrypt_cell_inbound(&cell, &f.relays[source]));
  // The relays nearer the origin add their layers in this loop, although the function called is
  // named for decryption; the direction decides. For source 0 the loop does not run.
  for (int i = source - 1; i >= 0; --i) {
    bool recognized = false;
    EXPECT_EQ(0, relay_decrypt_cell(f.relay(i), &cell, CELL_DIRECTION_IN,
                                    nullptr, &recognized));
    EXPECT_FALSE(recognized);
  }
  crypt_path_t *layer = nullptr;
  bool recognized = false;
  if (relay_decrypt_cell(f.client(), &cell, CELL_DIRECTION_IN, &layer,
                         &recognized) < 0)
    return -1;
  EXPECT_TRUE(recognized);
  for (int i = 0; i < kHops; ++i)
    if (layer == f.hop(i)) return i;
  // The cell was recognised but the layer is none of our hops. It differs from -1 so that a failed
  // test shows which of the two happened.
  return -2;
}

TEST(RelayCryptoCircuit, EachHopRecognisesItsOwnCells) {
  for (const scheme_t &s : kSchemes) {
    SCOPED_TRACE(s.name);
    // Fresh circuits for each scheme, because the crypto states advance with every cell.
    circuit_fixture f(s);
    // Interleaved, so every state keeps step across cells.
    for (int target : {2, 0, 1, 2}) {
      SCOPED_TRACE(target);
      EXPECT_EQ(target, send_outbound(f, target, uint8_t(target + 40)));
      // Compared after each direction: first the origin has sent and the relay recognised, then
      // the other way round. Both ends must hold the same tag each time.
      EXPECT_EQ(tag_of(f.hop(target)), tag_of(&f.relays[target].crypto));
      EXPECT_EQ(target, send_inbound(f, target, uint8_t(target + 90)));
      EXPECT_EQ(tag_of(f.hop(target)), tag_of(&f.relays[target].crypto));
    }
    // The vek1 tag is 20 bytes long and the CGO tag 16.
    EXPECT_EQ(s.client_alg ? 16u : 20u, tag_of(f.hop(0)).size());
  }
}

TEST(RelayCryptoCircuit, TheRecognisingRelaySeesThePlainBody) {
  circuit_fixture f(kSchemes[0]);
  const cell_t plain = plain_cell(7);
  cell_t cell = plain;
  relay_encrypt_cell_outbound(&cell, &f.origin, f.hop(1));
  bool recognized = false;
  relay_decrypt_cell(f.relay(0), &cell, CELL_DIRECTION_OUT, nullptr,
                     &recognized);
  EXPECT_FALSE(recognized);
  relay_decrypt_cell(f.relay(1), &cell, CELL_DIRECTION_OUT, nullptr,
                     &recognized);
  EXPECT_TRUE(recognized);
  // The comparison includes the recognized and digest fields, so the relay must have put the
  // digest back to zero after checking it.
  EXPECT_EQ(0, memcmp(plain.payload, cell.payload, CELL_PAYLOAD_SIZE));
}

// Hands the origin a cell that no relay has encrypted. The call must fail and leave both outputs
// as they were, whether all, some or none of the hops are open.
TEST(RelayCryptoCircuit, TheOriginRefusesWhatNoHopSent) {
  struct row_t {
    const char *name;
    int open_hops;
    const char *log;
  };
  const row_t rows[] = {
      {"no hop recognises it", kHops,
       "Incoming cell at client not recognized. Closing."},
      {"the walk stops at the first hop not open", 2,
       "Incoming cell at client not recognized. Closing."},
      {"before the first hop is open", 0,
       "Relay cell before first created cell? Closing."},
  };
  for (const scheme_t &s : kSchemes) {
    for (const row_t &row : rows) {
      SCOPED_TRACE(std::string(s.name) + ": " + row.name);
      circuit_fixture f(s, row.open_hops);
      // Starts after the fixture is built, so setting up the hops cannot add to the log.
      log_capture logs;
      cell_t cell = plain_cell(1);
      crypt_path_t *layer = nullptr;
      bool recognized = false;
      EXPECT_EQ(-1, relay_decrypt_cell(f.client(), &cell, CELL_DIRECTION_IN,
                                       &layer, &recognized));
      EXPECT_FALSE(recognized);
      EXPECT_EQ(nullptr, layer);
      EXPECT_TRUE(logs.has(row.log));
    }
  }
}

TEST(RelayCryptoCircuit, AnUnknownCryptoKindZeroesTheCell) {
  circuit_fixture f(kSchemes[0]);
  or_circuit_t odd{};
  odd.base_.magic = OR_CIRCUIT_MAGIC;
  // Set by hand, with no key set-up, to reach the branch for a kind that is not known.
  odd.crypto.kind = relay_crypto_kind_t(7);
  cell_t cell = plain_cell(5);
  EXPECT_EQ(-1, relay_encrypt_cell_inbound(&cell, &odd));
  const cell_t zero{};
  // Compares the whole cell with its header, so the command is wiped too and nothing half
  // encrypted could be sent on.
  EXPECT_EQ(0, memcmp(&zero, &cell, sizeof(cell)));
}

TEST(RelayCryptoCircuitDeath, OutboundCellsAtTheOriginAreFatal) {
  circuit_fixture f(kSchemes[0]);
  cell_t cell = plain_cell(1);
  bool recognized = false;
  // The outbound direction makes the function treat the circuit as a relay's, and the origin's
  // magic fails that check. The wrapper is needed because a death test matches its pattern against
  // stderr.
  EXPECT_DEATH(with_errors_on_stderr([&] {
                 relay_decrypt_cell(f.client(), &cell, CELL_DIRECTION_OUT,
                                    nullptr, &recognized);
               }),
               "x->magic == 0x98ABC04Fu");
}

}  // namespace
