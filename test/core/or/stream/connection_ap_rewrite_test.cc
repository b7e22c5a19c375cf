// Client requests through rewrite-and-attach with nodes from generated
// consensuses: mappings to ".exit" names, local answers, refusals with
// their close reasons and replies, listener address families, exit
// enclaves and plaintext ports; whether an exit can serve a stream; and
// stream isolation on origin circuits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/reasons.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/client/addressmap.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/select_fixture.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "support/buf_contents.h"
#include "lib/wallclock/approx_time.h"
#include "support/event_base.h"
#include "support/log_capture.h"

namespace {

constexpr int kReplied = END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED;

// Listener settings of a request.
enum rewrite_listener_bits : unsigned {
  kLsnIPv4 = 1,
  kLsnIPv6 = 2,
  kLsnDNS = 4,
  kLsnOnion = 8,
  kLsnDefault = kLsnIPv4 | kLsnDNS | kLsnOnion,
  kLsnDual = kLsnDefault | kLsnIPv6,
};

// A valid onion address label: the Ed25519 base point as identity.
std::string valid_onion_label() {
  uint8_t decoded[35];
  decoded[0] = 0x58;
  memset(decoded + 1, 0x66, 31);
  decoded[34] = 3;
  std::string data = ".onion checksum";
  data.append(reinterpret_cast<const char *>(decoded), 32);
  data.push_back(3);
  char digest[DIGEST256_LEN];
  crypto_digest256(digest, data.data(), data.size(), DIGEST_SHA3_256);
  memcpy(decoded + 32, digest, 2);
  char out[57];
  base32_encode(out, sizeof(out), decoded, sizeof(decoded));
  return out;
}

class RewriteAttach : public SelectFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, crypto_early_init());
    ensure_event_base();
    update_approx_time(time(nullptr));
    ASSERT_EQ(0, parse_virtual_addr_network("127.192.0.0/10", AF_INET, 0,
                                            nullptr));
    relays_ = make_relays(6, 23);
    for (size_t i = 0; i < relays_.size(); ++i) {
      relays_[i].ipv4 = std::to_string(20 + i) + ".0.0.1";
      relays_[i].md_policy = i == 1 ? "reject 1-65535" : "accept 80,443";
    }
    install_current(relays_);
    // relay2 also has a descriptor with a full policy.
    routerinfo_t *ri = descriptor("relay2", relays_[2].identity, "22.0.0.1",
                                  relays_[2].or_port);
    add_policy(ri, "accept 198.51.100.0/24:443");
    add_policy(ri, "reject 192.0.2.0/24:*");
    add_policy(ri, "accept *:80");
    add_policy(ri, "reject *:*");
    ASSERT_NE(nullptr, nodelist_set_routerinfo(ri, nullptr));
  }
  void TearDown() override {
    connection_free_all();
    connection_edge_free_all();
    addressmap_free_all();
    circuit_free_all();
    SelectFixture::TearDown();
  }

  // A complete request of COMMAND for ADDRESS:PORT from 127.0.0.1, in the
  // connection array.
  entry_connection_t *request(uint8_t command, const char *address,
                              uint16_t port, unsigned listener = kLsnDefault,
                              uint8_t version = 5) {
    entry_connection_t *conn = entry_connection_new(CONN_TYPE_AP, AF_INET);
    connection_t *base = ENTRY_TO_CONN(conn);
    base->linked = 1;  // no socket needed in the array
    connection_add(base);
    base->linked = 0;
    base->state = AP_CONN_STATE_SOCKS_WAIT;
    base->created_at = approx_time();
    vek_addr_parse(&base->addr, "127.0.0.1");
    base->port = 40000;
    socks_request_t *req = conn->socks_request;
    req->command = command;
    req->version = version;
    req->listener_kind = CONN_TYPE_AP_LISTENER;
    snprintf(req->address, sizeof(req->address), "%s", address);
    req->port = port;
    conn->entry_cfg.ipv4_traffic = (listener & kLsnIPv4) != 0;
    conn->entry_cfg.ipv6_traffic = (listener & kLsnIPv6) != 0;
    conn->entry_cfg.dns_request = (listener & kLsnDNS) != 0;
    conn->entry_cfg.onion_traffic = (listener & kLsnOnion) != 0;
    return conn;
  }
  static std::string reply_of(entry_connection_t *conn) {
    return buf_contents(ENTRY_TO_CONN(conn)->outbuf);
  }
  static void map(const char *from, const char *to,
                  addressmap_entry_source_t source) {
    addressmap_register(from, vek_strdup(to), source == ADDRMAPSRC_CONFIG
                                                   ? 0
                                                   : 1,
                        source, 0, 0, 0);
  }
  static void set_routerset(routerset_t *&set, const char *value) {
    routerset_free(set);
    set = nullptr;
    if (value) {
      set = routerset_new();
      ASSERT_EQ(0, routerset_parse(set, value, "test"));
    }
  }
  // The union of ExcludeNodes and ExcludeExitNodes, as option validation
  // derives it.
  static void derive_router_sets(or_options_t *options) {
    routerset_free(options->ExcludeExitNodes_);
    options->ExcludeExitNodes_ = nullptr;
    if (!options->ExcludeNodes && !options->ExcludeExitNodes)
      return;
    options->ExcludeExitNodes_ = routerset_new();
    routerset_union(options->ExcludeExitNodes_, options->ExcludeExitNodes);
    routerset_union(options->ExcludeExitNodes_, options->ExcludeNodes);
  }
  std::string relay_hex(int i) const { return hex(relays_[i].identity); }

  std::vector<dirdocs_relay> relays_;
};

struct rewrite_row_t {
  const char *name;
  uint8_t command;
  std::string address;
  uint16_t port;
  unsigned listener;
  uint8_t version;
  int result;
  int reason;           // 0: not closed
  uint8_t state;        // when not closed
  const char *log_line;  // null: none checked
};

void check_row(entry_connection_t *conn, const rewrite_row_t &row,
               int result, const log_capture &logs) {
  EXPECT_EQ(row.result, result);
  const connection_t *base = ENTRY_TO_CONN(conn);
  if (row.reason) {
    EXPECT_NE(0, base->marked_for_close);
    EXPECT_EQ(row.reason, conn->edge_.end_reason);
    EXPECT_TRUE(conn->socks_request->has_finished);
  } else {
    EXPECT_EQ(0, base->marked_for_close);
    EXPECT_EQ(row.state, base->state);
  }
  if (row.log_line) {
    EXPECT_TRUE(logs.has(row.log_line)) << row.log_line;
  }
}

TEST_F(RewriteAttach, ExitNamesComeOnlyFromMappings) {
  map("www.mapped.exit", "www.example.com", ADDRMAPSRC_CONFIG);
  map("bound.test", "bound.test.relay2.exit", ADDRMAPSRC_CONFIG);
  map("alone.test", "relay2.exit", ADDRMAPSRC_CONTROLLER);
  map("tracked.test", "tracked.test.relay2.exit", ADDRMAPSRC_TRACKEXIT);
  map("auto.test", "auto.test.relay2.exit", ADDRMAPSRC_AUTOMAP);
  map("unknown.test", "unknown.test.nosuchrelay.exit", ADDRMAPSRC_CONFIG);
  map("empty.test", "empty.test..exit", ADDRMAPSRC_CONFIG);
  struct Case {
    rewrite_row_t row;
    const char *address_after;
    const char *chosen_exit;
    unsigned retries;
  };
  const Case cases[] = {
      {{".exit asked for, though mapped", SOCKS_COMMAND_CONNECT,
        "WWW.Mapped.Exit", 80, kLsnDefault, 5, -1,
        END_STREAM_REASON_VEKPROTOCOL, 0,
        "The  \".exit\" notation is disabled"},
       nullptr, nullptr, 0},
      {{"mapping to name.relay.exit binds the relay", SOCKS_COMMAND_CONNECT,
        "bound.test", 80, kLsnDefault, 5, 0, 0, AP_CONN_STATE_CIRCUIT_WAIT,
        nullptr},
       "bound.test", "relay2", 0},
      {{"mapping to relay.exit alone", SOCKS_COMMAND_CONNECT, "alone.test",
        80, kLsnDefault, 5, 0, 0, AP_CONN_STATE_CIRCUIT_WAIT, nullptr},
       "22.0.0.1", "relay2", 0},
      {{"tracked exit", SOCKS_COMMAND_CONNECT, "tracked.test", 80,
        kLsnDefault, 5, 0, 0, AP_CONN_STATE_CIRCUIT_WAIT, nullptr},
       "tracked.test", "relay2", 5},
      {{"automapped .exit", SOCKS_COMMAND_CONNECT, "auto.test", 80,
        kLsnDefault, 5, -1, END_STREAM_REASON_VEKPROTOCOL, 0,
        "Automapped mapaddress for"},
       nullptr, nullptr, 0},
      {{"unknown relay", SOCKS_COMMAND_CONNECT, "unknown.test", 80,
        kLsnDefault, 5, -1, END_STREAM_REASON_VEKPROTOCOL, 0,
        "Unrecognized relay in exit address"},
       nullptr, nullptr, 0},
      {{"empty relay name", SOCKS_COMMAND_CONNECT, "empty.test", 80,
        kLsnDefault, 5, -1, END_STREAM_REASON_VEKPROTOCOL, 0,
        "Malformed exit address"},
       nullptr, nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.row.name);
    entry_connection_t *conn =
        request(c.row.command, c.row.address.c_str(), c.row.port);
    log_capture logs;
    const int r = connection_ap_handshake_rewrite_and_attach(conn, nullptr,
                                                             nullptr);
    check_row(conn, c.row, r, logs);
    if (c.address_after) {
      EXPECT_STREQ(c.address_after, conn->socks_request->address);
    }
    if (c.chosen_exit) {
      EXPECT_STREQ(c.chosen_exit, conn->chosen_exit_name);
    }
    EXPECT_EQ(c.retries, conn->chosen_exit_retries);
  }
}

TEST_F(RewriteAttach, ExcludedExitRelays) {
  map("bound.test", "bound.test.relay2.exit", ADDRMAPSRC_CONFIG);
  struct Case {
    const char *name;
    const char *exclude_nodes, *exclude_exit_nodes;
    bool strict;
    bool refused;
  };
  const Case cases[] = {
      {"ExcludeExitNodes", nullptr, "relay2", false, true},
      {"ExcludeNodes, not strict", "relay2", nullptr, false, false},
      {"ExcludeNodes, strict", "relay2", nullptr, true, true},
      {"another relay excluded", "relay3", "relay4", true, false},
  };
  or_options_t *options = this->options.get();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    set_routerset(options->ExcludeNodes, c.exclude_nodes);
    set_routerset(options->ExcludeExitNodes, c.exclude_exit_nodes);
    options->StrictNodes = c.strict;
    derive_router_sets(options);
    entry_connection_t *conn =
        request(SOCKS_COMMAND_CONNECT, "bound.test", 80);
    log_capture logs;
    EXPECT_EQ(c.refused ? -1 : 0,
              connection_ap_handshake_rewrite_and_attach(conn, nullptr,
                                                         nullptr));
    EXPECT_EQ(c.refused, logs.has(LOG_WARN, "Excluded relay in exit "
                                            "address"));
  }
}

TEST_F(RewriteAttach, LocalAnswersAndRefusals) {
  or_options_t *options = this->options.get();
  smartlist_free_all(options->RejectPlaintextPorts);
  options->RejectPlaintextPorts = smartlist_new();
  smartlist_add_strdup(options->RejectPlaintextPorts, "109");
  map("REVERSE[5.2.0.192.in-addr.arpa]", "host.example", ADDRMAPSRC_DNS);
  const std::string onion = valid_onion_label();
  std::string bad_checksum = onion;
  bad_checksum[10] = bad_checksum[10] == 'a' ? 'b' : 'a';
  const std::string reentry =
      relays_[0].ipv4;  // at its ORPort below
  const rewrite_row_t rows[] = {
      {"resolve of a literal", SOCKS_COMMAND_RESOLVE, "192.0.2.5", 0,
       kLsnDefault, 5, 0, END_STREAM_REASON_DONE | kReplied, 0, nullptr},
      {"reverse lookup from the cache", SOCKS_COMMAND_RESOLVE_PTR,
       "5.2.0.192.in-addr.arpa", 0, kLsnDefault, 5, 0,
       END_STREAM_REASON_DONE | kReplied, 0, nullptr},
      {"reverse lookup of an internal address", SOCKS_COMMAND_RESOLVE_PTR,
       "1.0.0.10.in-addr.arpa", 0, kLsnDefault, 5, -1,
       END_STREAM_REASON_SOCKSPROTOCOL | kReplied, 0, nullptr},
      {"reverse lookup through a circuit", SOCKS_COMMAND_RESOLVE_PTR,
       "7.100.51.198.in-addr.arpa", 0, kLsnDefault, 5, 0, 0,
       AP_CONN_STATE_CIRCUIT_WAIT, nullptr},
      {"unmapped virtual address", SOCKS_COMMAND_CONNECT, "127.192.0.9", 80,
       kLsnDefault, 5, -1, END_STREAM_REASON_INTERNAL, 0,
       "Missing mapping for virtual address"},
      {"port 0", SOCKS_COMMAND_CONNECT, "example.com", 0, kLsnDefault, 5, -1,
       END_STREAM_REASON_VEKPROTOCOL, 0,
       "Application asked to connect to port 0. Refusing."},
      {"private address", SOCKS_COMMAND_CONNECT, "192.168.1.1", 80,
       kLsnDefault, 5, -1, END_STREAM_REASON_PRIVATE_ADDR, 0,
       "Rejecting SOCKS request for anonymous connection to private "
       "address"},
      {"local host name", SOCKS_COMMAND_CONNECT, "localhost", 80,
       kLsnDefault, 5, -1, END_STREAM_REASON_PRIVATE_ADDR, 0, nullptr},
      {"a relay of the network", SOCKS_COMMAND_CONNECT, reentry,
       relays_[0].or_port, kLsnDefault, 5, -1, END_STREAM_REASON_VEKPROTOCOL,
       0, "because the network would reject it"},
      {"invalid host name", SOCKS_COMMAND_CONNECT, "bad_name!.test", 80,
       kLsnDefault, 5, -1, END_STREAM_REASON_VEKPROTOCOL, 0,
       "seems to be an invalid hostname"},
      {"plaintext port, warned", SOCKS_COMMAND_CONNECT, "example.com", 23,
       kLsnDefault, 5, 0, 0, AP_CONN_STATE_CIRCUIT_WAIT,
       "Application request to port 23: this port is commonly used for "
       "unencrypted protocols. Please make sure you don't send anything you "
       "would mind the rest of the Internet reading!"},
      {"plaintext port, refused", SOCKS_COMMAND_CONNECT, "example.com", 109,
       kLsnDefault, 5, -1, END_STREAM_REASON_ENTRYPOLICY, 0,
       "reading! Closing."},
      {"onion label of 55 letters", SOCKS_COMMAND_CONNECT,
       onion.substr(1) + ".onion", 80, kLsnDefault, 5, -1,
       END_STREAM_REASON_VEKPROTOCOL, 0, "Invalid hostname"},
      {"onion label with a bad checksum", SOCKS_COMMAND_CONNECT,
       bad_checksum + ".onion", 80, kLsnDefault, 5, -1,
       END_STREAM_REASON_VEKPROTOCOL, 0, "Invalid onion hostname"},
      // Taken as the onion address; with no onion-service directory in
      // this consensus nothing can fetch its descriptor.
      {"onion sub-domain", SOCKS_COMMAND_CONNECT, "www." + onion + ".onion",
       80, kLsnDefault, 5, -1, END_STREAM_REASON_RESOLVEFAILED, 0,
       "No descriptor found in our cache"},
      {"onion resolve", SOCKS_COMMAND_RESOLVE, onion + ".onion", 0,
       kLsnDefault | kLsnIPv6, 5, -1,
       END_STREAM_REASON_SOCKSPROTOCOL | kReplied, 0,
       "Resolve requests to hidden services not allowed."},
      {"onion on a port without onion traffic", SOCKS_COMMAND_CONNECT,
       onion + ".onion", 80, kLsnIPv4 | kLsnDNS, 5, -1,
       END_STREAM_REASON_ENTRYPOLICY, 0,
       "requested from a port with .onion disabled"},
  };
  for (const rewrite_row_t &row : rows) {
    SCOPED_TRACE(row.name);
    entry_connection_t *conn = request(row.command, row.address.c_str(),
                                       row.port, row.listener, row.version);
    conn->socks_request->use_extended_errors = 1;
    log_capture logs;
    const int r = connection_ap_handshake_rewrite_and_attach(conn, nullptr,
                                                             nullptr);
    check_row(conn, row, r, logs);
  }
}

TEST_F(RewriteAttach, OnionRefusesACallerChosenCircuit) {
  origin_circuit_t *circ = origin_circuit_new();
  circ->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
  const std::string onion = valid_onion_label() + ".onion";
  entry_connection_t *conn =
      request(SOCKS_COMMAND_CONNECT, onion.c_str(), 80);
  log_capture logs;
  EXPECT_EQ(-1, connection_ap_handshake_rewrite_and_attach(conn, circ,
                                                           nullptr));
  EXPECT_TRUE(logs.has(LOG_WARN, "Attachstream to a circuit is not "
                                 "supported for .onion addresses"));
  EXPECT_EQ(END_STREAM_REASON_VEKPROTOCOL, conn->edge_.end_reason);
  EXPECT_EQ(nullptr, conn->edge_.on_circuit);
}

TEST_F(RewriteAttach, AnswersAndExtendedErrors) {
  this->options.get()->AutomapHostsOnResolve = 1;
  map("REVERSE[5.2.0.192.in-addr.arpa]", "host.example", ADDRMAPSRC_DNS);
  struct Case {
    const char *name;
    uint8_t command;
    std::string address;
    std::string reply_prefix;  // the SOCKS 5 reply starts so
    const char *address_after;
  };
  const Case cases[] = {
      {"literal", SOCKS_COMMAND_RESOLVE, "192.0.2.5",
       std::string("\x05\x00\x00\x01\xc0\x00\x02\x05", 8), "192.0.2.5"},
      {"automapped name", SOCKS_COMMAND_RESOLVE, "x.onion",
       std::string("\x05\x00\x00\x01\x7f", 5), "x.onion"},
      {"cached reverse lookup", SOCKS_COMMAND_RESOLVE_PTR,
       "5.2.0.192.in-addr.arpa",
       std::string("\x05\x00\x00\x03\x0c", 5) + "host.example",
       "REVERSE[5.2.0.192.in-addr.arpa]"},
      {"internal reverse lookup", SOCKS_COMMAND_RESOLVE_PTR,
       "1.0.0.10.in-addr.arpa", std::string("\x05\x04", 2), nullptr},
      {"bad onion address", SOCKS_COMMAND_CONNECT, "abc.onion",
       std::string("\x05\xf6", 2), nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    entry_connection_t *conn = request(c.command, c.address.c_str(), 80);
    conn->socks_request->use_extended_errors = 1;
    connection_ap_handshake_rewrite_and_attach(conn, nullptr, nullptr);
    EXPECT_EQ(0u, reply_of(conn).rfind(c.reply_prefix, 0));
    if (c.address_after) {
      EXPECT_STREQ(c.address_after, conn->socks_request->address);
    }
  }
  // The same automapped name gets the same virtual address again.
  entry_connection_t *first = request(SOCKS_COMMAND_RESOLVE, "y.onion", 0);
  entry_connection_t *second = request(SOCKS_COMMAND_RESOLVE, "Y.onion", 0);
  connection_ap_handshake_rewrite_and_attach(first, nullptr, nullptr);
  connection_ap_handshake_rewrite_and_attach(second, nullptr, nullptr);
  EXPECT_EQ(reply_of(first), reply_of(second));
}

TEST_F(RewriteAttach, ListenerAddressFamilies) {
  struct Case {
    const char *name;
    const char *address;
    unsigned listener;
    uint8_t version;
    int reason;
    const char *log_line;
    bool ipv4_after, ipv6_after;
  };
  const Case cases[] = {
      {"IPv6 literal, IPv4-only port", "[2001:db8::1]", kLsnDefault, 5,
       END_STREAM_REASON_ENTRYPOLICY,
       "because Port has NoIPv6Traffic set.", false, false},
      {"IPv4 literal, IPv6-only port", "198.51.100.7",
       kLsnIPv6 | kLsnDNS, 5, END_STREAM_REASON_ENTRYPOLICY,
       "because Port has NoIPv4Traffic set.", false, false},
      {"host name, no DNS requests", "example.com", kLsnIPv4 | kLsnIPv6, 5,
       END_STREAM_REASON_ENTRYPOLICY, "because Port has NoDNSRequest set.",
       false, false},
      {"onion traffic only", "example.com", kLsnOnion, 5,
       END_STREAM_REASON_ENTRYPOLICY, "OnionTrafficOnly", false, false},
      {"SOCKS4 to an IPv6 literal", "[2001:db8::1]", kLsnDual, 4,
       END_STREAM_REASON_ENTRYPOLICY,
       "Rejecting SOCKS4 request for an IPv6 address.", false, false},
      {"IPv6 literal forbids IPv4 at the exit", "[2001:db8::1]", kLsnDual, 5,
       0, nullptr, false, true},
      {"IPv4 literal forbids IPv6 at the exit", "198.51.100.7", kLsnDual, 5,
       0, nullptr, true, false},
      {"SOCKS4 host name forbids IPv6", "example.com", kLsnDual, 4, 0,
       nullptr, true, false},
      {"host name on a dual port", "example.com", kLsnDual, 5, 0, nullptr,
       true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    entry_connection_t *conn =
        request(SOCKS_COMMAND_CONNECT, c.address, 80, c.listener, c.version);
    log_capture logs;
    const int r = connection_ap_handshake_rewrite_and_attach(conn, nullptr,
                                                             nullptr);
    EXPECT_EQ(c.reason ? -1 : 0, r);
    EXPECT_EQ(c.reason, conn->edge_.end_reason);
    if (c.log_line) {
      EXPECT_TRUE(logs.has(LOG_WARN, c.log_line));
    }
    if (!c.reason) {
      EXPECT_EQ(c.ipv4_after, conn->entry_cfg.ipv4_traffic != 0);
      EXPECT_EQ(c.ipv6_after, conn->entry_cfg.ipv6_traffic != 0);
    }
  }
}

TEST_F(RewriteAttach, ExitEnclaveBecomesAnOptionalExit) {
  // Port 80 warns here, but an enclave skips the warning until the
  // enclave is given up.
  smartlist_add_strdup(this->options.get()->WarnPlaintextPorts, "80");
  struct Case {
    const char *name;
    const char *address;
    bool enclave;
  };
  const Case cases[] = {
      // relay2's descriptor accepts port 80 at its own address.
      {"relay accepting at its own address", "22.0.0.1", true},
      // relay3 has only a microdescriptor, which knows no addresses.
      {"relay known by its microdescriptor", "23.0.0.1", false},
      {"no relay there", "203.0.113.9", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    entry_connection_t *conn = request(SOCKS_COMMAND_CONNECT, c.address, 80);
    log_capture logs;
    EXPECT_EQ(0, connection_ap_handshake_rewrite_and_attach(conn, nullptr,
                                                            nullptr));
    EXPECT_EQ(AP_CONN_STATE_CIRCUIT_WAIT, ENTRY_TO_CONN(conn)->state);
    EXPECT_EQ(c.enclave, logs.has(LOG_INFO, "to exit at enclave router"));
    EXPECT_EQ(c.enclave ? relay_hex(2) : std::string(),
              conn->chosen_exit_name ? conn->chosen_exit_name : "");
    EXPECT_EQ(c.enclave, conn->chosen_exit_optional != 0);
    EXPECT_EQ(!c.enclave, logs.has(LOG_WARN, "Application request to port "
                                             "80"));
  }
}

TEST_F(RewriteAttach, ExitCanServeStream) {
  struct Case {
    const char *name;
    uint8_t command;
    const char *address;
    uint16_t port;
    int node;
    const char *chosen;  // a relay nickname, or null
    bool begindir;
    bool usable;
  };
  const Case cases[] = {
      {"host name, port the exit takes", SOCKS_COMMAND_CONNECT,
       "example.com", 80, 0, nullptr, false, true},
      {"host name, port the exit refuses", SOCKS_COMMAND_CONNECT,
       "example.com", 22, 0, nullptr, false, false},
      {"literal the exit refuses at the port", SOCKS_COMMAND_CONNECT,
       "192.0.2.5", 80, 2, nullptr, false, false},
      {"literal the exit takes", SOCKS_COMMAND_CONNECT, "203.0.113.9", 80, 2,
       nullptr, false, true},
      {"port probably refused", SOCKS_COMMAND_CONNECT, "example.com", 443, 2,
       nullptr, false, false},
      {"port probably refused at the chosen exit", SOCKS_COMMAND_CONNECT,
       "example.com", 443, 2, "relay2", false, true},
      {"chosen exit is another relay", SOCKS_COMMAND_CONNECT, "example.com",
       80, 2, "relay0", false, false},
      {"resolve at a non-exit", SOCKS_COMMAND_RESOLVE, "example.com", 0, 1,
       nullptr, false, false},
      {"resolve at a chosen non-exit", SOCKS_COMMAND_RESOLVE, "example.com",
       0, 1, "relay1", false, true},
      {"directory tunnel at a non-exit", SOCKS_COMMAND_CONNECT, "192.0.2.5",
       80, 1, nullptr, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    entry_connection_t *conn = request(c.command, c.address, c.port);
    if (c.chosen)
      conn->chosen_exit_name = vek_strdup(c.chosen);
    conn->use_begindir = c.begindir;
    const node_t *exit = by_name(relays_[c.node].nickname);
    ASSERT_NE(nullptr, exit);
    EXPECT_EQ(c.usable, connection_ap_can_use_exit(conn, exit));
  }
  // Excluded nodes never serve streams, directory tunnels included.
  or_options_t *options = this->options.get();
  set_routerset(options->ExcludeNodes, "relay0");
  derive_router_sets(options);
  entry_connection_t *conn = request(SOCKS_COMMAND_CONNECT, "example.com", 80);
  EXPECT_FALSE(connection_ap_can_use_exit(conn, by_name("relay0")));
  EXPECT_TRUE(connection_ap_can_use_exit(conn, by_name("relay3")));
}

// ---- Stream isolation ----

struct iso_stream_t {
  uint16_t port = 80;
  const char *dest = "example.com";
  const char *user = nullptr;
  const char *pass = nullptr;
  uint8_t version = 5;
  const char *client = "127.0.0.1";
  int session_group = -1;
  unsigned nym_epoch = 0;
  uint8_t flags = ISO_DEFAULT;
};

class StreamIsolation : public testing::Test {
 protected:
  // New circuits draw their random-padding countdown from the fast
  // generator.
  void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
  void TearDown() override {
    for (entry_connection_t *conn : streams_)
      connection_free_(ENTRY_TO_CONN(conn));
    circuit_free_all();
  }
  entry_connection_t *stream(const iso_stream_t &s) {
    entry_connection_t *conn = entry_connection_new(CONN_TYPE_AP, AF_INET);
    streams_.push_back(conn);
    socks_request_t *req = conn->socks_request;
    req->port = s.port;
    snprintf(req->address, sizeof(req->address), "%s", s.dest);
    conn->original_dest_address = vek_strdup(s.dest);
    if (s.user) {
      req->username = vek_strdup(s.user);
      req->username_len = strlen(s.user);
    }
    if (s.pass) {
      req->passwd = vek_strdup(s.pass);
      req->passwd_len = strlen(s.pass);
    }
    req->version = s.version;
    req->listener_kind = CONN_TYPE_AP_LISTENER;
    vek_addr_parse(&ENTRY_TO_CONN(conn)->addr, s.client);
    conn->session_group = s.session_group;
    conn->nym_epoch = s.nym_epoch;
    conn->isolation_flags = s.flags;
    return conn;
  }
  static origin_circuit_t *general_circuit(bool open) {
    origin_circuit_t *circ = origin_circuit_new();
    circ->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
    if (open)
      circ->base_.state = CIRCUIT_STATE_OPEN;
    return circ;
  }
  static origin_circuit_t *open_circuit() { return general_circuit(true); }
  scoped_options options_;
  std::vector<entry_connection_t *> streams_;
};

TEST_F(StreamIsolation, SecondStreamAgainstTheFirst) {
  struct Case {
    const char *name;
    iso_stream_t first, second;
    bool compatible;
    int mixed;  // what a dry run reports
  };
  iso_stream_t alice;
  alice.user = "alice";
  iso_stream_t bob = alice;
  bob.user = "bob";
  iso_stream_t https;
  https.port = 443;
  iso_stream_t https_isolated = https;
  https_isolated.flags = ISO_DESTPORT;
  iso_stream_t no_pass, empty_pass, pass3, pass4;
  empty_pass.pass = "";
  pass3.pass = "abc";
  pass4.pass = "abcd";
  iso_stream_t upper;
  upper.dest = "EXAMPLE.com";
  upper.flags = ISO_DESTADDR;
  iso_stream_t other_dest = upper;
  other_dest.dest = "example.net";
  iso_stream_t other_client;
  other_client.client = "127.0.0.2";
  iso_stream_t group7;
  group7.session_group = 7;
  iso_stream_t epoch1;
  epoch1.nym_epoch = 1;
  iso_stream_t socks4;
  socks4.version = 4;
  socks4.flags = ISO_CLIENTPROTO;
  iso_stream_t lone;
  lone.flags = ISO_STREAM;
  const Case cases[] = {
      {"same stream values", iso_stream_t{}, iso_stream_t{}, true, 0},
      {"different usernames", alice, bob, false, ISO_SOCKSAUTH},
      {"port differs, not isolated by port", iso_stream_t{}, https, true,
       ISO_DESTPORT},
      {"port differs, isolated by port", iso_stream_t{}, https_isolated,
       false, ISO_DESTPORT},
      {"empty password equals none", no_pass, empty_pass, true, 0},
      {"password of 3 against 4 bytes", pass3, pass4, false, ISO_SOCKSAUTH},
      {"destination differs in case only", iso_stream_t{}, upper, true, 0},
      {"destination differs", iso_stream_t{}, other_dest, false,
       ISO_DESTADDR},
      {"client address differs", iso_stream_t{}, other_client, false,
       ISO_CLIENTADDR},
      {"session group differs", iso_stream_t{}, group7, false,
       ISO_SESSIONGRP},
      {"NEWNYM epoch differs", iso_stream_t{}, epoch1, false, ISO_NYM_EPOCH},
      {"SOCKS version differs", iso_stream_t{}, socks4, false,
       ISO_CLIENTPROTO},
      {"isolated from every other stream", iso_stream_t{}, lone, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    origin_circuit_t *circ = open_circuit();
    entry_connection_t *first = stream(c.first);
    entry_connection_t *second = stream(c.second);
    EXPECT_TRUE(connection_edge_compatible_with_circuit(first, circ));
    EXPECT_EQ(-1, connection_edge_update_circuit_isolation(first, circ, 1));
    EXPECT_FALSE(circ->isolation_values_set);  // a dry run changes nothing
    EXPECT_EQ(0, connection_edge_update_circuit_isolation(first, circ, 0));
    EXPECT_TRUE(circ->isolation_values_set);
    EXPECT_EQ(c.compatible,
              connection_edge_compatible_with_circuit(second, circ));
    EXPECT_EQ(c.mixed,
              connection_edge_update_circuit_isolation(second, circ, 1));
    EXPECT_EQ(0, circ->iso_fields_mixed);
  }
}

TEST_F(StreamIsolation, MixedKindsKeepOutIsolatedStreams) {
  origin_circuit_t *circ = open_circuit();
  iso_stream_t http;
  http.flags = ISO_DESTPORT;
  iso_stream_t https;
  https.port = 443;
  https.flags = 0;
  entry_connection_t *first = stream(http);
  ASSERT_EQ(0, connection_edge_update_circuit_isolation(first, circ, 0));
  // A stream that does not care about ports joins and mixes them.
  entry_connection_t *joiner = stream(https);
  ASSERT_TRUE(connection_edge_compatible_with_circuit(joiner, circ));
  ASSERT_EQ(0, connection_edge_update_circuit_isolation(joiner, circ, 0));
  EXPECT_EQ(ISO_DESTPORT, circ->iso_fields_mixed);
  // Now not even a stream to the first port may join if ports isolate it.
  EXPECT_FALSE(connection_edge_compatible_with_circuit(stream(http), circ));
  // The first stream's own values and a stream isolated from all others.
  iso_stream_t lone;
  lone.flags = ISO_STREAM;
  entry_connection_t *owner = stream(lone);
  origin_circuit_t *own = open_circuit();
  ASSERT_EQ(0, connection_edge_update_circuit_isolation(owner, own, 0));
  EXPECT_TRUE(connection_edge_compatible_with_circuit(owner, own));
  EXPECT_FALSE(connection_edge_compatible_with_circuit(stream(lone), own));
  // Recording an incompatible stream anyway is a bug.
  log_capture logs;
  iso_stream_t other_user;
  other_user.user = "mallory";
  connection_edge_update_circuit_isolation(stream(other_user), own, 0);
  EXPECT_TRUE(logs.has(LOG_WARN, "Updating a circuit with seemingly "
                                 "incompatible isolation flags."));
}

TEST_F(StreamIsolation, ClearingOnlyAnUnusedOpenCircuit) {
  struct Case {
    const char *name;
    bool used, open;
    const char *warning;
  };
  const Case cases[] = {
      {"open and unused", false, true, nullptr},
      {"a stream used it", true, true,
       "Tried to clear the isolation status of a dirty circuit"},
      {"not open", false, false,
       "Tried to clear the isolation status of a non-open circuit"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    origin_circuit_t *circ = general_circuit(c.open);
    ASSERT_EQ(0, connection_edge_update_circuit_isolation(
                     stream(iso_stream_t{}), circ, 0));
    circ->isolation_used = c.used;
    log_capture logs;
    circuit_clear_isolation(circ);
    EXPECT_EQ(c.warning != nullptr, circ->isolation_values_set != 0);
    if (c.warning) {
      EXPECT_TRUE(logs.has(LOG_WARN, c.warning));
    }
  }
  // A stream that reaches isolation without its original destination
  // gets its request's address.
  entry_connection_t *conn = stream(iso_stream_t{});
  vek_free(conn->original_dest_address);
  log_capture logs;
  EXPECT_TRUE(connection_edge_compatible_with_circuit(conn, open_circuit()));
  origin_circuit_t *circ = open_circuit();
  connection_edge_update_circuit_isolation(stream(iso_stream_t{}), circ, 0);
  EXPECT_TRUE(connection_edge_compatible_with_circuit(conn, circ));
  EXPECT_TRUE(logs.has(LOG_WARN, "Reached "
                                 "connection_edge_compatible_with_circuit "
                                 "without having set "
                                 "conn->original_dest_address"));
  EXPECT_STREQ("example.com", conn->original_dest_address);
}

}  // namespace
