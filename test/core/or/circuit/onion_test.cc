// CREATE, CREATED, EXTEND2 and EXTENDED2 bodies: what parses, what is
// refused, and that what is formatted parses back to the same record.
#include "core/or/circuit/onion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/crypto/onion_crypto.h"
#include "core/or/policy_test_util.h"
#include "core/or/relay/relay.h"
#include "support/addr_of.h"

namespace {

using bytes = std::vector<uint8_t>;

// Byte i is seed + 7 * i modulo 256, so pattern(20, 1) starts 1, 8, 15. Neighbouring bytes differ,
// which lets a comparison catch data that was shifted or cut.
bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

// The cell starts zeroed, so the space after a short payload is zero; the round trips below
// compare whole payloads and rely on it. A payload longer than the cell is cut to fit.
cell_t cell_of(uint8_t command, const bytes &payload) {
  cell_t c{};
  c.command = command;
  memcpy(c.payload, payload.data(), std::min(payload.size(), sizeof(c.payload)));
  return c;
}

// A CREATE2 payload claiming TYPE and LEN, with LEN (capped) bytes of data.
bytes create2_payload(uint16_t type, uint16_t len) {
  // Type and length are written high byte first. The length field keeps the claimed LEN even where
  // the data is capped: LEN 505 fills the cell after the 4-byte header, while LEN 506 still says
  // 506 but is followed by only 505 bytes.
  bytes p = {uint8_t(type >> 8), uint8_t(type), uint8_t(len >> 8),
             uint8_t(len)};
  const bytes data = pattern(std::min<size_t>(len, CELL_PAYLOAD_SIZE - 4), 3);
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// Like create2_payload but without a type, so the header is 2 bytes and up to 507 bytes of data
// fit the cell.
bytes created2_payload(uint16_t len) {
  bytes p = {uint8_t(len >> 8), uint8_t(len)};
  const bytes data = pattern(std::min<size_t>(len, CELL_PAYLOAD_SIZE - 2), 9);
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

TEST(OnionCells, CreateCellsParseAndRoundTrip) {
  struct row_t {
    const char *name;
    uint8_t command;
    bytes payload;
    int want;
  };
  // A type with a fixed size must match it exactly, as ntor does with 84 bytes, while ntor v3 may
  // have any length that fits the cell. CREATE_FAST is accepted as a cell of its own but not as a
  // type inside CREATE2.
  const row_t rows[] = {
      {"CREATE_FAST", CELL_CREATE_FAST, pattern(20, 1), 0},
      {"ntor with its 84 bytes", CELL_CREATE2, create2_payload(2, 84), 0},
      {"ntor one byte short", CELL_CREATE2, create2_payload(2, 83), -1},
      {"ntor v3 of one byte", CELL_CREATE2, create2_payload(3, 1), 0},
      {"ntor v3 filling the cell", CELL_CREATE2, create2_payload(3, 505), 0},
      {"one byte past the cell", CELL_CREATE2, create2_payload(3, 506), -1},
      {"CREATE_FAST inside CREATE2", CELL_CREATE2, create2_payload(1, 20), -1},
      {"TAP inside CREATE2", CELL_CREATE2, create2_payload(0, 186), -1},
      {"unknown handshake type", CELL_CREATE2, create2_payload(7, 10), -1},
      {"old CREATE", CELL_CREATE, pattern(186, 1), -1},
      {"not a create cell", CELL_CREATED2, create2_payload(2, 84), -1},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    const cell_t in = cell_of(row.command, row.payload);
    create_cell_t parsed;
    // Filling the record with a nonzero pattern makes a field that the parser fails to set show up
    // as garbage in the checks that follow.
    memset(&parsed, 0x5a, sizeof(parsed));
    ASSERT_EQ(row.want, create_cell_parse(&parsed, &in));
    if (row.want < 0) continue;
    EXPECT_EQ(row.command, parsed.cell_type);
    cell_t out{};
    ASSERT_EQ(0, create_cell_format(&out, &parsed));
    EXPECT_EQ(row.command, out.command);
    // Compares the padding too, which works because both cells started out zeroed.
    EXPECT_EQ(0, memcmp(in.payload, out.payload, CELL_PAYLOAD_SIZE));
  }
}

TEST(OnionCells, OversizedCreate2LeavesTheRecordUntouched) {
  const cell_t in = cell_of(CELL_CREATE2, create2_payload(3, 506));
  create_cell_t parsed;
  // With every byte set to 0x5a, even a type or length stored before the size check would show in
  // the comparison at the end.
  memset(&parsed, 0x5a, sizeof(parsed));
  create_cell_t before = parsed;
  EXPECT_EQ(-1, create_cell_parse(&parsed, &in));
  EXPECT_EQ(0, memcmp(&before, &parsed, sizeof(parsed)));
}

TEST(OnionCells, CreateFormattersCheckTheHandshake) {
  struct row_t {
    const char *name;
    uint8_t cell_type;
    uint16_t type, len;
    int client, relayed;
  };
  // The two formatters differ in one row, type 7: a client must know the handshake it starts,
  // while a relay passes on one it does not know. Both write CREATE_FAST inside CREATE2, although
  // create_cell_parse refuses to read it.
  const row_t rows[] = {
      {"CREATE_FAST", CELL_CREATE_FAST, 1, 20, 0, 0},
      {"CREATE_FAST of 19 bytes", CELL_CREATE_FAST, 1, 19, -1, -1},
      {"CREATE_FAST claiming ntor", CELL_CREATE_FAST, 2, 20, -1, -1},
      {"CREATE2 carrying CREATE_FAST", CELL_CREATE2, 1, 20, 0, 0},
      {"ntor", CELL_CREATE2, 2, 84, 0, 0},
      {"ntor of 83 bytes", CELL_CREATE2, 2, 83, -1, -1},
      {"ntor v3", CELL_CREATE2, 3, 300, 0, 0},
      {"TAP", CELL_CREATE2, 0, 186, -1, -1},
      {"unknown type 7", CELL_CREATE2, 7, 40, -1, 0},
      {"not a create cell", CELL_CREATED2, 2, 84, -1, -1},
  };
  const bytes skin = pattern(CREATE2_MAX_HANDSHAKE_LEN, 5);
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    create_cell_t cc;
    // The bad combinations pass through create_cell_init as well, so it is the formatters that
    // have to refuse them.
    create_cell_init(&cc, row.cell_type, row.type, row.len, skin.data());
    cell_t out{};
    EXPECT_EQ(row.client, create_cell_format(&out, &cc));
    EXPECT_EQ(row.relayed, create_cell_format_relayed(&out, &cc));
  }
}

TEST(OnionCells, CreatedCellsParseAndRoundTrip) {
  struct row_t {
    const char *name;
    uint8_t command;
    bytes payload;
    int want;
  };
  // The upper limit comes from the next step and not from the cell. A reply of 496 bytes with its
  // 2-byte length makes 498, the longest relay body these tests accept; 497 would fit the cell but
  // could not be sent on in an EXTENDED2.
  const row_t rows[] = {
      {"CREATED_FAST", CELL_CREATED_FAST, pattern(40, 2), 0},
      {"CREATED2 of 64 bytes", CELL_CREATED2, created2_payload(64), 0},
      {"CREATED2 empty", CELL_CREATED2, created2_payload(0), 0},
      {"CREATED2 that fits an EXTENDED2", CELL_CREATED2, created2_payload(496),
       0},
      {"CREATED2 too long to relay on", CELL_CREATED2, created2_payload(497),
       -1},
      {"CREATED2 past the cell", CELL_CREATED2, created2_payload(508), -1},
      {"old CREATED", CELL_CREATED, pattern(148, 2), -1},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    const cell_t in = cell_of(row.command, row.payload);
    created_cell_t parsed;
    ASSERT_EQ(row.want, created_cell_parse(&parsed, &in));
    if (row.want < 0) continue;
    cell_t out{};
    ASSERT_EQ(0, created_cell_format(&out, &parsed));
    EXPECT_EQ(row.command, out.command);
    EXPECT_EQ(0, memcmp(in.payload, out.payload, CELL_PAYLOAD_SIZE));
  }
}

TEST(OnionCells, CreatedFormatterChecksLengths) {
  created_cell_t cc{};
  cc.cell_type = CELL_CREATED_FAST;
  // One byte short of the 40 that CREATED_FAST requires. The same record is then changed step by
  // step, so each later case inherits what is not reassigned.
  cc.handshake_len = 39;
  cell_t out{};
  EXPECT_EQ(-1, created_cell_format(&out, &cc));
  cc.cell_type = CELL_CREATED2;
  cc.handshake_len = 497;
  EXPECT_EQ(-1, created_cell_format(&out, &cc));
  cc.handshake_len = 496;
  EXPECT_EQ(0, created_cell_format(&out, &cc));
  // The length is set to 0 along with the type, so the old cell type is what gets refused and not
  // an oversized reply.
  cc.cell_type = CELL_CREATED;
  cc.handshake_len = 0;
  EXPECT_EQ(-1, created_cell_format(&out, &cc));
}

// Link specifiers written by hand, the way a peer may send them.
bytes ls_ipv4(const char *addr, uint16_t port) {
  const vek_addr_t a = addr_of(addr);
  const uint32_t h = vek_addr_to_ipv4h(&a);
  return {0, 6, uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8),
          uint8_t(h), uint8_t(port >> 8), uint8_t(port)};
}
bytes ls_ipv6(const char *addr, uint16_t port) {
  const vek_addr_t a = addr_of(addr);
  bytes out = {1, 18};
  // The address bytes are copied in the order they are stored; only the port needs splitting. The
  // length of 18 is 16 address bytes plus 2.
  const uint8_t *p = vek_addr_to_in6_addr8(&a);
  out.insert(out.end(), p, p + 16);
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
  return out;
}
// Repeats one byte 20 times, so ls_id(0) makes the all-zero identity that the parser must refuse.
bytes ls_id(uint8_t fill) {
  bytes out = {2, 20};
  out.insert(out.end(), 20, fill);
  return out;
}
bytes ls_ed(uint8_t fill) {
  bytes out = {3, 32};
  out.insert(out.end(), 32, fill);
  return out;
}
// No type this parser knows. Its length byte, 3, is the only way to find where the next specifier
// starts.
bytes ls_unknown() { return {9, 3, 1, 2, 3}; }

bytes extend2_body(const std::vector<bytes> &specs, uint16_t type,
                   uint16_t len) {
  // The body is a count byte, the specifiers one after another, then the request laid out as in a
  // CREATE2 payload. An IPv4 specifier, an identity and an ntor request make 1 + 8 + 22 + 4 + 84 =
  // 119 bytes.
  bytes out = {uint8_t(specs.size())};
  for (const bytes &s : specs) out.insert(out.end(), s.begin(), s.end());
  const bytes req = create2_payload(type, len);
  // Takes 4 + LEN bytes, so LEN may not exceed CELL_PAYLOAD_SIZE - 4; above that create2_payload
  // caps its data and this range would run past its end.
  out.insert(out.end(), req.begin(), req.begin() + 4 + len);
  return out;
}

std::string addr_text(const vek_addr_port_t &ap) {
  if (vek_addr_family(&ap.addr) == AF_UNSPEC) return "none";
  char buf[VEK_ADDR_BUF_LEN];
  vek_addr_to_str(buf, &ap.addr, sizeof(buf), 1);
  return std::string(buf) + ":" + std::to_string(ap.port);
}

TEST(OnionCells, ExtendCellsParse) {
  installed_options o;  // formatting reads ExtendByEd25519ID
  struct row_t {
    const char *name;
    bytes body;
    int want;
    // The defaults serve the refused rows, which leave the loop before these fields are read.
    std::string ipv4 = "", ipv6 = "";
    uint8_t id = 0, ed = 0;
  };
  // Repeats are not treated alike: a second IPv4 address is ignored, but a second identity of
  // either kind is refused. An Ed25519 identity does not replace the other one, which is required
  // and may not be zero. The truncated body claims two specifiers, the first of 6 bytes, with only
  // 2 bytes after its header.
  const row_t rows[] = {
      {"IPv4 and identity",
       extend2_body({ls_ipv4("192.0.2.7", 9001), ls_id(0x11)}, 2, 84), 0,
       "192.0.2.7:9001", "none", 0x11, 0},
      {"two IPv4 addresses: the first counts",
       extend2_body({ls_ipv4("192.0.2.7", 9001), ls_ipv4("192.0.2.8", 443),
                     ls_id(0x11)},
                    2, 84),
       0, "192.0.2.7:9001", "none", 0x11, 0},
      {"IPv6 alone with identity",
       extend2_body({ls_ipv6("2001:db8::5", 443), ls_id(0x11)}, 3, 200), 0,
       "none", "[2001:db8::5]:443", 0x11, 0},
      {"every kind and an unknown one",
       extend2_body({ls_unknown(), ls_ed(0x22), ls_ipv6("2001:db8::5", 443),
                     ls_id(0x11), ls_ipv4("192.0.2.7", 9001)},
                    3, 10),
       0, "192.0.2.7:9001", "[2001:db8::5]:443", 0x11, 0x22},
      {"empty ntor v3 request",
       extend2_body({ls_ipv4("192.0.2.7", 9001), ls_id(0x11)}, 3, 0), 0,
       "192.0.2.7:9001", "none", 0x11, 0},
      {"handshake type 7 is the next relay's to judge",
       extend2_body({ls_ipv4("192.0.2.7", 9001), ls_id(0x11)}, 7, 10), 0,
       "192.0.2.7:9001", "none", 0x11, 0},
      {"two identities",
       extend2_body({ls_ipv4("192.0.2.7", 9001), ls_id(0x11), ls_id(0x12)}, 2,
                    84),
       -1},
      {"two Ed25519 identities",
       extend2_body({ls_ipv4("192.0.2.7", 9001), ls_id(0x11), ls_ed(1),
                     ls_ed(2)},
                    2, 84),
       -1},
      {"no identity", extend2_body({ls_ipv4("192.0.2.7", 9001)}, 2, 84), -1},
      {"all-zero identity",
       extend2_body({ls_ipv4("192.0.2.7", 9001), ls_id(0)}, 2, 84), -1},
      {"no address", extend2_body({ls_id(0x11), ls_ed(0x22)}, 2, 84), -1},
      {"port zero", extend2_body({ls_ipv4("192.0.2.7", 0), ls_id(0x11)}, 2, 84),
       -1},
      {"ntor of the wrong length",
       extend2_body({ls_ipv4("192.0.2.7", 9001), ls_id(0x11)}, 2, 83), -1},
      {"CREATE_FAST is for first hops only",
       extend2_body({ls_ipv4("192.0.2.7", 9001), ls_id(0x11)}, 1, 20), -1},
      {"TAP", extend2_body({ls_ipv4("192.0.2.7", 9001), ls_id(0x11)}, 0, 20),
       -1},
      {"truncated", bytes{2, 0, 6, 1, 2}, -1},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    extend_cell_t ec;
    ASSERT_EQ(row.want, extend_cell_parse(&ec, RELAY_COMMAND_EXTEND2,
                                          row.body.data(), row.body.size()));
    if (row.want < 0) continue;
    EXPECT_EQ(RELAY_COMMAND_EXTEND2, ec.cell_type);
    EXPECT_EQ(row.ipv4, addr_text(ec.orport_ipv4));
    EXPECT_EQ(row.ipv6, addr_text(ec.orport_ipv6));
    EXPECT_EQ(bytes(20, row.id), bytes(ec.node_id, ec.node_id + 20));
    // The record is not initialised before parsing, so where a row has no Ed25519 specifier the
    // parser itself must have cleared the key.
    EXPECT_EQ(bytes(32, row.ed), bytes(ec.ed_pubkey, ec.ed_pubkey + 32));
    EXPECT_EQ(CELL_CREATE2, ec.create_cell.cell_type);
    uint8_t command = 0;
    uint16_t len = 0;
    uint8_t body[RELAY_BODY_MAX_LEN];
    ASSERT_EQ(0, extend_cell_format(&command, &len, body, &ec));
    extend_cell_t back;
    ASSERT_EQ(0, extend_cell_parse(&back, command, body, len));
    // Only the request is compared, since under default options the formatter leaves the Ed25519
    // specifier out and the second record may lack that key. The whole struct is compared, so the
    // parser must also give the bytes beyond the handshake a fixed value.
    EXPECT_EQ(0, memcmp(&ec.create_cell, &back.create_cell,
                        sizeof(ec.create_cell)));
  }
}

TEST(OnionCells, ExtendParseRefusesWrongCommandAndLength) {
  const bytes body =
      extend2_body({ls_ipv4("192.0.2.7", 9001), ls_id(0x11)}, 2, 84);
  extend_cell_t ec;
  EXPECT_EQ(-1, extend_cell_parse(&ec, RELAY_COMMAND_EXTENDED2, body.data(),
                                  body.size()));
  bytes big = body;
  // Pads the 119-byte body with zeros to one byte over the limit of 498.
  big.resize(499);
  EXPECT_EQ(-1, extend_cell_parse(&ec, RELAY_COMMAND_EXTEND2, big.data(),
                                  big.size()));
  big.resize(498);  // trailing bytes after the request are allowed
  EXPECT_EQ(0, extend_cell_parse(&ec, RELAY_COMMAND_EXTEND2, big.data(),
                                 big.size()));
}

// The specifier types, in order, of a formatted EXTEND2 body.
std::vector<int> spec_types(const uint8_t *body) {
  std::vector<int> types;
  // Skips the count byte, then steps over each specifier by its 2-byte header plus its length:
  // after IPv4 at offset 1 comes 1 + 2 + 6 = 9, and after an identity there 9 + 2 + 20 = 31.
  // Nothing checks bounds, so call it only on a body that extend_cell_format accepted.
  size_t off = 1;
  for (int i = 0; i < body[0]; ++i) {
    types.push_back(body[off]);
    off += 2 + body[off + 1];
  }
  return types;
}

TEST(OnionCells, ExtendCellsFormatAndRoundTrip) {
  struct row_t {
    const char *name;
    const char *options;
    bool ipv4, ipv6, ed;
    std::vector<int> want_types;
  };
  // The order written is fixed, IPv4 (0), identity (2), Ed25519 (3), IPv6 (1), with absent ones
  // skipped. The Ed25519 specifier needs both the option and a key that is not zero.
  const row_t rows[] = {
      {"IPv4 only", "", true, false, false, {0, 2}},
      {"Ed25519 left out by default", "", true, true, true, {0, 2, 1}},
      {"Ed25519 when asked", "ExtendByEd25519ID 1\n", true, true, true,
       {0, 2, 3, 1}},
      {"no IPv4: identity, Ed25519, IPv6", "ExtendByEd25519ID 1\n", false,
       true, true, {2, 3, 1}},
      {"zero Ed25519 key left out", "ExtendByEd25519ID 1\n", true, false,
       false, {0, 2}},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    installed_options o(row.options);
    extend_cell_t ec{};
    ec.cell_type = RELAY_COMMAND_EXTEND2;
    // An unspecified family marks an address as absent, so both start that way and the row fills
    // in the ones it wants.
    vek_addr_make_unspec(&ec.orport_ipv4.addr);
    vek_addr_make_unspec(&ec.orport_ipv6.addr);
    if (row.ipv4) ec.orport_ipv4 = {addr_of("192.0.2.7"), 9001};
    if (row.ipv6) ec.orport_ipv6 = {addr_of("2001:db8::5"), 443};
    memset(ec.node_id, 0x11, sizeof(ec.node_id));
    if (row.ed) memset(ec.ed_pubkey, 0x22, sizeof(ec.ed_pubkey));
    const bytes skin = pattern(84, 4);
    create_cell_init(&ec.create_cell, CELL_CREATE2, 2, 84, skin.data());

    uint8_t command = 0;
    uint16_t len = 0;
    uint8_t body[RELAY_BODY_MAX_LEN];
    ASSERT_EQ(0, extend_cell_format(&command, &len, body, &ec));
    EXPECT_EQ(RELAY_COMMAND_EXTEND2, command);
    EXPECT_EQ(row.want_types, spec_types(body));

    extend_cell_t back;
    ASSERT_EQ(0, extend_cell_parse(&back, command, body, len));
    EXPECT_EQ(addr_text(ec.orport_ipv4), addr_text(back.orport_ipv4));
    EXPECT_EQ(addr_text(ec.orport_ipv6), addr_text(back.orport_ipv6));
    // The Ed25519 key is not compared, because the second row sets one that the formatter leaves
    // out.
    EXPECT_EQ(0, memcmp(ec.node_id, back.node_id, sizeof(ec.node_id)));
    EXPECT_EQ(0, memcmp(&ec.create_cell, &back.create_cell,
                        sizeof(ec.create_cell)));
  }
}

TEST(OnionCells, ExtendFormatterRefusesWhatAPeerWouldRefuse) {
  installed_options o;
  extend_cell_t ec{};
  ec.cell_type = RELAY_COMMAND_EXTEND2;
  ec.orport_ipv4 = {addr_of("192.0.2.7"), 9001};
  vek_addr_make_unspec(&ec.orport_ipv6.addr);
  const bytes skin = pattern(84, 4);
  create_cell_init(&ec.create_cell, CELL_CREATE2, 2, 84, skin.data());
  uint8_t command = 0;
  uint16_t len = 0;
  uint8_t body[RELAY_BODY_MAX_LEN];
  EXPECT_EQ(-1, extend_cell_format(&command, &len, body, &ec));  // no id
  memset(ec.node_id, 0x11, sizeof(ec.node_id));
  // The same record passes once it has an identity, which ties the refusal before it to the
  // missing identity. Only the command is then changed for the last refusal.
  EXPECT_EQ(0, extend_cell_format(&command, &len, body, &ec));
  ec.cell_type = RELAY_COMMAND_EXTENDED2;
  EXPECT_EQ(-1, extend_cell_format(&command, &len, body, &ec));
}

TEST(OnionCells, ExtendedCells) {
  struct row_t {
    const char *name;
    uint8_t command;
    bytes body;
    int want;
  };
  bytes overlong = created2_payload(10);
  overlong.resize(11);  // claims 10 reply bytes, carries 9
  // An EXTENDED2 body has the same layout as a CREATED2 payload, a 2-byte length and the reply, so
  // created2_payload builds both. The longest reply is 496 bytes, and 497 makes a body of 499.
  const row_t rows[] = {
      {"64-byte reply", RELAY_COMMAND_EXTENDED2, created2_payload(64), 0},
      {"empty reply", RELAY_COMMAND_EXTENDED2, created2_payload(0), 0},
      {"reply filling the body", RELAY_COMMAND_EXTENDED2,
       created2_payload(496), 0},
      {"length beyond the body", RELAY_COMMAND_EXTENDED2, overlong, -1},
      {"too short for a length", RELAY_COMMAND_EXTENDED2, bytes{0}, -1},
      {"body too long", RELAY_COMMAND_EXTENDED2, created2_payload(497), -1},
      {"wrong command", RELAY_COMMAND_EXTEND2, created2_payload(64), -1},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    extended_cell_t ec;
    ASSERT_EQ(row.want, extended_cell_parse(&ec, row.command, row.body.data(),
                                            row.body.size()));
    if (row.want < 0) continue;
    EXPECT_EQ(CELL_CREATED2, ec.created_cell.cell_type);
    uint8_t command = 0;
    uint16_t len = 0;
    uint8_t out[RELAY_BODY_MAX_LEN];
    ASSERT_EQ(0, extended_cell_format(&command, &len, out, &ec));
    EXPECT_EQ(RELAY_COMMAND_EXTENDED2, command);
    // Stops here on a wrong length, because the next line reads len bytes from out. The length
    // must match exactly: unlike a cell, a relay body has no padding.
    ASSERT_EQ(row.body.size(), len);
    EXPECT_EQ(row.body, bytes(out, out + len));
  }
}

TEST(OnionCells, ExtendedFormatterChecksTheReply) {
  extended_cell_t ec{};
  ec.cell_type = RELAY_COMMAND_EXTENDED2;
  ec.created_cell.cell_type = CELL_CREATED_FAST;
  // The right length for CREATED_FAST, so the refusal is about the type: an EXTENDED2 carries only
  // a CREATED2 reply.
  ec.created_cell.handshake_len = 40;
  uint8_t command = 0;
  uint16_t len = 0;
  uint8_t out[RELAY_BODY_MAX_LEN];
  EXPECT_EQ(-1, extended_cell_format(&command, &len, out, &ec));
  ec.created_cell.cell_type = CELL_CREATED2;
  ec.created_cell.handshake_len = 497;
  EXPECT_EQ(-1, extended_cell_format(&command, &len, out, &ec));
}

}  // namespace
