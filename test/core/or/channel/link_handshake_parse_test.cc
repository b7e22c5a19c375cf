// What the link handshake reads from a peer: the version a VERSIONS list
// agrees on, the certificates of a CERTS cell sorted by type, NETINFO
// addresses both ways, and the exact NETINFO body we write.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/or/channel/cell_st.h"
#include "core/or/channel/link_handshake_parse.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/tls_test_util.h"
#include "lib/tls/x509.h"
#include "quenlet/link_handshake.h"
#include "quenlet/netinfo.h"
#include "support/log_capture.h"

namespace {

// Feeds hand-made bytes and records to the link handshake's parsers and packers and checks the
// values, errors and log lines that come back. Version lists and NETINFO addresses are tested with
// plain tables and round trips. For CERTS, a fixture takes an X.509 identity certificate from the
// TLS context, makes a fresh Ed25519 signing certificate for each test, and assembles cells from
// them with add() before sorting. u16s() writes version numbers high byte first, so {3, 4} becomes
// 0, 3, 0, 4.
std::vector<uint8_t> u16s(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  return out;
}

TEST(LinkVersions, HighestCommonVersion) {
  struct row {
    const char *name;
    // Raw bytes and not numbers, so that a row can hold half a version: {0, 3, 0} yields 3 and its
    // last byte is dropped.
    std::vector<uint8_t> payload;
    // 0 stands for no common version, which is also the answer for a payload too short to hold
    // one.
    int expected;
  } rows[] = {
      {"ours", u16s({3, 4, 5}), 5},
      {"any order", u16s({5, 3, 4}), 5},
      {"two, four and six agree on four", u16s({2, 4, 6}), 4},
      {"only one and two", u16s({1, 2}), 0},
      {"empty", {}, 0},
      {"one byte", {0}, 0},
      {"trailing odd byte ignored", {0, 3, 0}, 3},
      {"large values", u16s({0xffff, 0x0103, 4}), 4},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.expected,
              link_versions_highest_common(r.payload.data(), r.payload.size()));
  }
  // Known versions run from 3 to 5. That is why {2, 4, 6} above settles on 4: the larger 6 is
  // offered but not known.
  EXPECT_FALSE(is_or_protocol_version_known(2));
  EXPECT_TRUE(is_or_protocol_version_known(3));
  EXPECT_TRUE(is_or_protocol_version_known(5));
  EXPECT_FALSE(is_or_protocol_version_known(6));
}

// Checks that the parser saw the family the text suggests: a bracket or colon means IPv6. EXPECT
// is used because gtest's ASSERT macros cannot return from a function that has a value to return.
vek_addr_t addr_from_text(const char *text) {
  vek_addr_t a;
  EXPECT_EQ(vek_addr_parse(&a, text), text[0] == '[' || strchr(text, ':')
                                          ? AF_INET6
                                          : AF_INET);
  return a;
}

TEST(NetinfoAddr, ConversionsBothWays) {
  for (const char *text : {"192.0.2.1", "[2001:db8::7]"}) {
    SCOPED_TRACE(text);
    const vek_addr_t a = addr_from_text(text);
    netinfo_addr_t *rec = netinfo_addr_from_vek_addr(&a);
    ASSERT_NE(nullptr, rec);
    vek_addr_t back;
    EXPECT_EQ(0, vek_addr_from_netinfo_addr(&back, rec));
    EXPECT_EQ(0, vek_addr_compare(&a, &back, CMP_EXACT));
    netinfo_addr_free(rec);
  }
  vek_addr_t unspec;
  vek_addr_make_unspec(&unspec);
  log_capture logs;
  // An address without a family has no NETINFO form, so there is no record to free, just a log
  // line.
  EXPECT_EQ(nullptr, netinfo_addr_from_vek_addr(&unspec));
  EXPECT_TRUE(logs.has("family"));
}

TEST(NetinfoAddr, WrongTypeOrLengthIsRefused) {
  struct row {
    const char *name;
    // Type 4 goes with 4 bytes and type 6 with 16. The setters accept any pair, which lets the
    // rows build records that contradict themselves.
    uint8_t type, len;
  } rows[] = {
      {"type 4, length 16", 4, 16},
      {"type 6, length 4", 6, 4},
      {"type 5", 5, 4},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    netinfo_addr_t *rec = netinfo_addr_new();
    netinfo_addr_set_addr_type(rec, r.type);
    netinfo_addr_set_len(rec, r.len);
    log_capture logs;
    vek_addr_t out;
    EXPECT_EQ(-1, vek_addr_from_netinfo_addr(&out, rec));
    EXPECT_TRUE(logs.has("Cannot read address from NETINFO - wrong type/length."));
    netinfo_addr_free(rec);
  }
  // On the wire an IPv4 address cannot claim 16 bytes: the body does not
  // parse at all.
  const uint8_t bytes[] = {4, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  netinfo_addr_t *rec = nullptr;
  EXPECT_LT(netinfo_addr_parse(&rec, bytes, sizeof(bytes)), 0);
  EXPECT_EQ(nullptr, rec);
}

TEST(NetinfoPayload, AClientsBodyToADocumentationAddress) {
  const vek_addr_t relay = addr_from_text("192.0.2.1");
  uint8_t payload[CELL_PAYLOAD_SIZE];
  // Filled with a non-zero pattern first, so the zeros expected after the body prove that packing
  // clears the rest of the payload.
  memset(payload, 0xee, sizeof(payload));
  ASSERT_EQ(0, netinfo_payload_pack(payload, 0, &relay, nullptr, 0));
  std::vector<uint8_t> expected = {0, 0, 0, 0, 4, 4, 0xc0, 0, 2, 1, 0};
  expected.resize(CELL_PAYLOAD_SIZE, 0);
  EXPECT_EQ(expected, std::vector<uint8_t>(payload, payload + sizeof(payload)));
}

TEST(NetinfoPayload, ARelaysBodyParsesBack) {
  const vek_addr_t peer = addr_from_text("[2001:db8::1]");
  const vek_addr_t v4 = addr_from_text("198.51.100.7");
  const vek_addr_t v6 = addr_from_text("[2001:db8::2]");
  const vek_addr_t *mine[] = {&v4, &v6};
  uint8_t payload[CELL_PAYLOAD_SIZE];
  // The timestamp's bytes are not symmetric, so a swapped byte order would show when it is read
  // back.
  ASSERT_EQ(0, netinfo_payload_pack(payload, 0x5f000001, &peer, mine, 2));
  netinfo_cell_t *cell = nullptr;
  ASSERT_GT(netinfo_cell_parse(&cell, payload, sizeof(payload)), 0);
  EXPECT_EQ(0x5f000001u, netinfo_cell_get_timestamp(cell));
  ASSERT_EQ(2u, netinfo_cell_getlen_my_addrs(cell));
  vek_addr_t got;
  ASSERT_EQ(0, vek_addr_from_netinfo_addr(&got, netinfo_cell_get_other_addr(cell)));
  EXPECT_EQ(0, vek_addr_compare(&peer, &got, CMP_EXACT));
  // Index 1 is the second address handed in, so this also checks that packing keeps their order.
  ASSERT_EQ(0, vek_addr_from_netinfo_addr(&got, netinfo_cell_get_my_addrs(cell, 1)));
  EXPECT_EQ(0, vek_addr_compare(&v6, &got, CMP_EXACT));
  netinfo_cell_free(cell);
}

// ---- CERTS ---------------------------------------------------------------

class CertsSort : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_test::global_setup();
    // Set up once for the suite; SetUp asks this context for the identity certificate.
    ASSERT_EQ(0, vek_tls_context_init(0, tls_test::identity_key(),
                                      tls_test::identity_key(), 7 * 86400));
  }
  void SetUp() override {
    const vek_x509_cert_t *link = nullptr;
    // Only id is kept; link just fills the call's other output. The fixture reads id through a
    // const pointer and does not free it.
    ASSERT_EQ(0, vek_tls_get_my_certs(1, &link, &id));
    ASSERT_EQ(0, ed25519_keypair_generate(&master, 0));
    ASSERT_EQ(0, ed25519_keypair_generate(&signing, 0));
    // The master key certifies the signing key for one day, and the flag puts the master's public
    // key into the certificate.
    ed = vek_cert_create_ed25519(&master, CERT_TYPE_ID_SIGNING,
                                 &signing.pubkey, time(nullptr), 86400,
                                 CERT_FLAG_INCLUDE_SIGNING_KEY);
    ASSERT_NE(nullptr, ed);
  }
  void TearDown() override {
    vek_cert_free(ed);
    certs_cell_free(cell);
  }

  void add(uint8_t type, const std::string &body) {
    certs_cell_cert_t *c = certs_cell_cert_new();
    certs_cell_cert_set_cert_type(c, type);
    certs_cell_cert_set_cert_len(c, uint16_t(body.size()));
    // The body must be given its size before the copy below, or there would be no room to copy
    // into. The length field set above is separate and is not derived from it.
    certs_cell_cert_setlen_body(c, body.size());
    memcpy(certs_cell_cert_getarray_body(c), body.data(), body.size());
    // The cell takes over the record, so freeing the cell is enough.
    certs_cell_add_certs(cell, c);
  }
  std::string id_der() const { return tls_test::der_of(id); }
  std::string ed_bytes() const {
    // The length is passed explicitly because the encoding is binary and may contain zero bytes.
    return std::string(reinterpret_cast<const char *>(ed->encoded),
                       ed->encoded_len);
  }

  const vek_x509_cert_t *id = nullptr;
  ed25519_keypair_t master, signing;
  vek_cert_t *ed = nullptr;
  certs_cell_t *cell = certs_cell_new();
};

TEST_F(CertsSort, EachTypeGoesToItsSlotAndUnknownTypesAreIgnored) {
  add(2, id_der());
  add(4, ed_bytes());
  // This text is no real cross-certificate: sorting stores type 7 as bytes with a length and does
  // not decode it.
  add(7, "crosscert");
  add(9, "something new");
  add(0, "zero");
  const char *err = nullptr;
  or_handshake_certs_t *certs = certs_cell_sort_certs(cell, "peer", &err);
  ASSERT_NE(nullptr, certs);
  ASSERT_NE(nullptr, certs->id_cert);
  EXPECT_EQ(id_der(), tls_test::der_of(certs->id_cert));
  ASSERT_NE(nullptr, certs->ed_id_sign);
  // Compared by content, since the sorted certificate was decoded from the cell's bytes and is a
  // different object from ed.
  EXPECT_TRUE(vek_cert_eq(ed, certs->ed_id_sign));
  EXPECT_EQ("crosscert",
            std::string(reinterpret_cast<char *>(certs->ed_rsa_crosscert),
                        certs->ed_rsa_crosscert_len));
  EXPECT_EQ(nullptr, certs->link_cert);
  EXPECT_EQ(nullptr, certs->auth_cert);
  or_handshake_certs_free(certs);
}

TEST_F(CertsSort, DuplicatesAreRefusedAndUndecodableOnesSkipped) {
  struct row {
    const char *name;
    // The cross-certificate row uses two different bodies, "a" and "b", so a duplicate is judged
    // by type and not by content. An undecodable entry does not fill its slot: the good
    // certificate after "not DER" is no duplicate.
    std::vector<std::pair<uint8_t, std::string>> certs;
    const char *error;  // null: accepted
    const char *logged;
  } rows[] = {
      {"two identity certificates",
       {{2, id_der()}, {2, id_der()}}, "Duplicate x509 certificate", nullptr},
      {"two signing certificates",
       {{4, ed_bytes()}, {4, ed_bytes()}}, "Duplicate Ed25519 certificate",
       nullptr},
      {"two cross-certificates",
       {{7, "a"}, {7, "b"}}, "Duplicate RSA->Ed25519 crosscert", nullptr},
      {"undecodable X.509 then a good one",
       {{2, "not DER"}, {2, id_der()}}, nullptr,
       "Received undecodable certificate in CERTS cell on peer"},
      {"undecodable Ed25519",
       {{5, "short"}}, nullptr,
       "Received undecodable Ed certificate in CERTS cell on peer"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Every row needs an empty cell, or certificates from the row before would count as
    // duplicates. The last cell is left for TearDown.
    certs_cell_free(cell);
    cell = certs_cell_new();
    for (const auto &[type, body] : r.certs)
      add(type, body);
    log_capture logs;
    const char *err = nullptr;
    or_handshake_certs_t *certs = certs_cell_sort_certs(cell, "peer", &err);
    if (r.error) {
      EXPECT_EQ(nullptr, certs);
      EXPECT_STREQ(r.error, err);
    } else {
      EXPECT_NE(nullptr, certs);
    }
    if (r.logged) {
      EXPECT_TRUE(logs.has(r.logged)) << r.logged;
    }
    // Refused rows pass null here.
    or_handshake_certs_free(certs);
  }
}

}  // namespace
