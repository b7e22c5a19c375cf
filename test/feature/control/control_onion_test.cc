// The onion-service commands on a control connection: ADD_ONION and
// DEL_ONION with their owners (the connection or the detached list),
// GETINFO onions/*, HSFETCH and +HSPOST argument checks, and the
// client-authorization commands with every result they answer.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "control_conn_fixture.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_cmd_onion_auth.h"
#include "feature/dirclient/dirclient.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_service.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"

namespace {

// Sends onion-service commands over a control connection, compares the exact reply text, and then
// looks at the services to see what the command left behind. cmd() feeds one command and collects
// its output; add() builds on it and extracts the new service id, which service_of() turns back
// into the service object. Services, cached descriptors and client credentials outlive a single
// connection, so the fixture sets up and frees that state around each test. The free helpers make
// keys and addresses in the text forms the commands take.
std::string b64(const void *bytes, size_t len) {
  // One byte more than the encoded size leaves room for a terminator; the resize then cuts the
  // string to the length that base64_encode returns. A negative return would convert to a huge
  // size, which resize refuses with an exception.
  std::string out(base64_encode_size(len, 0) + 1, '\0');
  out.resize(size_t(base64_encode(out.data(), out.size(), bytes, len, 0)));
  return out;
}

// A 52-character base32 client key.
std::string client_key_b32() {
  uint8_t key[32];
  crypto_rand(reinterpret_cast<char *>(key), sizeof(key));
  // 32 bytes are 256 bits, and base32 carries 5 bits a character, so the text is 52 characters
  // long and fits with its terminator.
  char out[60];
  base32_encode(out, sizeof(out), key, sizeof(key));
  return out;
}

// Derives a well-formed address from a fresh key without creating a service for it. Commands
// therefore accept its syntax but find nothing behind it, which separates "unknown" from
// "malformed" answers.
std::string new_address() {
  ed25519_keypair_t kp;
  EXPECT_EQ(0, ed25519_keypair_generate(&kp, 0));
  char addr[HS_SERVICE_ADDR_BUFLEN];
  hs_build_address(&kp.pubkey, HS_VERSION_THREE, addr);
  return addr;
}

// Recovers the public key from the address and looks the service up by that key. Null means either
// that the address did not parse or that no such service exists, so a null check alone cannot tell
// the two apart.
const hs_service_t *service_of(const std::string &address) {
  ed25519_public_key_t pk;
  if (hs_parse_address(address.c_str(), &pk, nullptr, nullptr) < 0)
    return nullptr;
  return hs_service_find(&pk);
}

class ControlOnion : public ControlConnTest {
 protected:
  void SetUp() override {
    ControlConnTest::SetUp();
    // The static makes the crypto setup run once per process and keeps its result for later tests.
    // If it failed, the assertion ends SetUp early and the test body is skipped.
    static const bool crypto_ready = crypto_early_init() == 0;
    ASSERT_TRUE(crypto_ready);
    hs_service_init();
    hs_cache_init();
    authenticate();
  }
  void TearDown() override {
    // The base teardown goes first, while the services, credentials and cache that it might still
    // reach exist; the frees below then remove them so that the next test starts empty.
    ControlConnTest::TearDown();
    control_cmd_free_all();
    hs_service_free_all();
    hs_client_free_auths();
    hs_cache_free_all();
  }
  // LINE sent on C (default: the fixture's connection); the reply.
  std::string cmd(const std::string &line, control_connection_t *c = nullptr) {
    // The final CRLF is added here, so callers leave it off. A multi-line command therefore ends
    // in a bare "." in the tables below.
    feed(line + "\r\n", c);
    return output(c);
  }
  // Opens another connection to act as a different owner. Its state is set to open directly, so it
  // needs no AUTHENTICATE exchange.
  control_connection_t *second_conn() {
    control_connection_t *c = new_conn();
    c->base_.state = CONTROL_CONN_STATE_OPEN;
    return c;
  }
  // ADD_ONION with ARGS must succeed; the new service id.
  std::string add(const std::string &args, control_connection_t *c = nullptr) {
    // The reply needs a name of its own because the match object keeps iterators into the string
    // and is read after the search.
    const std::string reply = cmd("ADD_ONION " + args, c);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(reply, m,
                                  std::regex("^250-ServiceID=([a-z2-7]{56})")))
        << reply;
    // The check above is not fatal, so a refused command still reaches this line and yields an
    // empty id.
    return m.size() > 1 ? m[1].str() : "";
  }
};

// A pattern fragment, not literal text. It is used with regex_match, which must cover the whole
// reply, so an unexpected extra line fails the test.
const std::string service_id_re = "250-ServiceID=[a-z2-7]{56}\r\n";

TEST_F(ControlOnion, AddOnionWithANewKeyAnswersTheKeyUnlessDiscarded) {
  const std::string with_key =
      cmd("ADD_ONION NEW:BEST Port=80,127.0.0.1:8080");
  // The private key is 64 bytes: 63 of them fill 84 base64 characters, and the last one takes two
  // more plus two pads, hence 86 characters and "==".
  EXPECT_TRUE(std::regex_match(
      with_key,
      std::regex(service_id_re +
                 "250-PrivateKey=ED25519-V3:[A-Za-z0-9+/]{86}==\r\n"
                 "250 OK\r\n")))
      << with_key;
  const std::string discarded =
      cmd("ADD_ONION NEW:ED25519-V3 Port=81 Flags=DiscardPK");
  EXPECT_TRUE(
      std::regex_match(discarded, std::regex(service_id_re + "250 OK\r\n")))
      << discarded;
  EXPECT_EQ(2u, hs_service_get_num_services());
}

TEST_F(ControlOnion, AGivenKeyMakesTheServiceOfThatKey) {
  const std::string reply = cmd("ADD_ONION NEW:BEST Port=80");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      reply, m,
      std::regex("ServiceID=([a-z2-7]{56})\r\n250-PrivateKey=(\\S+)\r\n")));
  const std::string id = m[1].str(), key = m[2].str();
  // The service has to go before its key can be used again; otherwise the next ADD_ONION would be
  // answered with the collision error tested below.
  EXPECT_EQ("250 OK\r\n", cmd("DEL_ONION " + id));
  EXPECT_EQ(0u, hs_service_get_num_services());
  // The same key gives back the same id, and there is no PrivateKey line, since the caller
  // supplied the key.
  EXPECT_EQ("250-ServiceID=" + id + "\r\n250 OK\r\n",
            cmd("ADD_ONION " + key + " Port=80"));
  EXPECT_NE(nullptr, service_of(id));
  // A different port does not make a different service: the address comes from the key alone, so
  // this is refused and the count stays at one.
  EXPECT_EQ("550 Onion address collision\r\n",
            cmd("ADD_ONION " + key + " Port=81"));
  EXPECT_EQ(1u, hs_service_get_num_services());
}

TEST_F(ControlOnion, AddOnionPassesLimitsAndClientsToTheService) {
  // ClientAuthV3 and the V3Auth flag must come together, as the refusal table below shows for
  // either one alone. The reply echoes the client key, and base32 text can go into the pattern
  // unescaped because it has no regex metacharacters.
  const std::string client = client_key_b32();
  const std::string reply =
      cmd("ADD_ONION NEW:BEST Port=80 MaxStreams=7 ClientAuthV3=" + client +
          " Flags=V3Auth,MaxStreamsCloseCircuit,DiscardPK PoWDefensesEnabled=1"
          " PoWQueueRate=10 PoWQueueBurst=20");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      reply, m,
      std::regex("250-ServiceID=([a-z2-7]{56})\r\n250-ClientAuthV3=" + client +
                 "\r\n250 OK\r\n")))
      << reply;
  const hs_service_t *s = service_of(m[1].str());
  ASSERT_NE(nullptr, s);
  // The reply does not mention the limits, so they can only be checked on the service's own
  // configuration.
  EXPECT_EQ(7u, s->config.max_streams_per_circuit);
  EXPECT_TRUE(s->config.close_circuit_on_max_streams);
  EXPECT_TRUE(s->config.pow_enabled);
  EXPECT_EQ(10u, s->config.pow_queue_rate);
  EXPECT_EQ(20u, s->config.pow_queue_burst);
  ASSERT_NE(nullptr, s->config.clients);
  EXPECT_EQ(1, smartlist_len(s->config.clients));
}

// One command with the exact reply it must get. The rows of a table run in order on the same
// connection, so a row can depend on what earlier rows left behind.
struct reply_row {
  const char *name;
  std::string command;
  std::string reply;
};

TEST_F(ControlOnion, AddOnionRefusalsAddNoService) {
  // 63 bytes encode to 84 characters without padding, which is valid base64, so the row can fail
  // only on the key's length and not on its encoding.
  const std::string key63 =
      "ED25519-V3:" + b64(std::string(63, 'k').data(), 63);
  const std::string client = client_key_b32();
  // The commands here omit "ADD_ONION ", which the loop puts in front. Some values sit just past a
  // limit: 65536 streams is one above 65535, and 4294967296 is one above the largest 32-bit
  // number. Where a good port or flag precedes a bad one, the whole command is refused, not just
  // the bad item.
  const reply_row rows[] = {
      {"63-byte key", key63 + " Port=80",
       "512 Failed to decode ED25519-V3 key\r\n"},
      {"undecodable key", "ED25519-V3:!!!! Port=80",
       "512 Failed to decode ED25519-V3 key\r\n"},
      {"unknown key type", "RSA1024:abcd Port=80", "513 Invalid key type\r\n"},
      {"new key of an unknown type", "NEW:RSA1024 Port=80",
       "513 Invalid key type\r\n"},
      {"no blob", "NEWBEST Port=80", "512 Invalid key type/blob\r\n"},
      {"keywords are checked before the key", "bad:key:x",
       "512 Missing 'Port' argument\r\n"},
      {"ClientAuth has no meaning here", "NEW:BEST ClientAuth=alice Port=80",
       "513 Invalid argument \"ClientAuth\"\r\n"},
      {"virtual port 0", "NEW:BEST Port=0", "512 Invalid VIRTPORT/TARGET\r\n"},
      {"bad target", "NEW:BEST Port=80,nowhere:x",
       "512 Invalid VIRTPORT/TARGET\r\n"},
      {"a good port then a bad one", "NEW:BEST Port=80 Port=99999",
       "512 Invalid VIRTPORT/TARGET\r\n"},
      {"too many streams", "NEW:BEST Port=80 MaxStreams=65536",
       "512 Invalid MaxStreams\r\n"},
      {"negative streams", "NEW:BEST Port=80 MaxStreams=-1",
       "512 Invalid MaxStreams\r\n"},
      {"defences are 0 or 1", "NEW:BEST Port=80 PoWDefensesEnabled=2",
       "512 Invalid PoWDefensesEnabled\r\n"},
      {"rate beyond 32 bits", "NEW:BEST Port=80 PoWQueueRate=4294967296",
       "512 Invalid PoWQueueRate\r\n"},
      {"burst not a number", "NEW:BEST Port=80 PoWQueueBurst=x",
       "512 Invalid PoWQueueBurst\r\n"},
      {"flags without items", "NEW:BEST Port=80 Flags=,,",
       "512 Invalid 'Flags' argument\r\n"},
      {"unknown flag", "NEW:BEST Port=80 Flags=Detach,Bogus",
       "512 Invalid 'Flags' argument: \"Bogus\"\r\n"},
      {"undecodable client key", "NEW:BEST Port=80 ClientAuthV3=short",
       "512 Cannot decode v3 client auth key\r\n"},
      {"clients without V3Auth", "NEW:BEST Port=80 ClientAuthV3=" + client,
       "512 No auth type specified\r\n"},
      {"V3Auth without clients", "NEW:BEST Port=80 Flags=V3Auth",
       "512 No auth clients specified\r\n"},
      {"non-anonymous flag in an anonymous daemon",
       "NEW:BEST Port=80 Flags=NonAnonymous",
       "512 Vek is in anonymous hidden service mode\r\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.reply, cmd("ADD_ONION " + r.command));
  }
  // Checked after the loop, so a service left behind by any of the refused commands would be
  // counted here.
  EXPECT_EQ(0u, hs_service_get_num_services());
  EXPECT_EQ("250-onions/current=\r\n250 OK\r\n",
            cmd("GETINFO onions/current"));
}

// The flag and the daemon's mode have to agree. The refusal table covers the flag without the
// mode; this covers the mode without the flag, and then both together.
TEST_F(ControlOnion, NonAnonymousModeNeedsTheFlag) {
  or_options_t *options = get_options_mutable();
  options->HiddenServiceNonAnonymousMode = 1;
  options->HiddenServiceSingleHopMode = 1;
  EXPECT_EQ("512 Vek is in non-anonymous hidden service mode\r\n",
            cmd("ADD_ONION NEW:BEST Port=80"));
  add("NEW:BEST Port=80 Flags=NonAnonymous");
  EXPECT_EQ(1u, hs_service_get_num_services());
}

TEST_F(ControlOnion, OnlyTheOwnerOrAnyoneForDetachedServicesMayDelete) {
  const std::string owned = add("NEW:BEST Port=80");
  const std::string detached = add("NEW:BEST Port=80 Flags=Detach");
  control_connection_t *other = second_conn();
  // A detached service belongs to no connection, so even its creator does not see it under
  // onions/current, while another connection can read it under onions/detached.
  EXPECT_EQ("250-onions/current=" + owned + "\r\n250 OK\r\n",
            cmd("GETINFO onions/current"));
  EXPECT_EQ("250-onions/current=\r\n250 OK\r\n",
            cmd("GETINFO onions/current", other));
  EXPECT_EQ("250-onions/detached=" + detached + "\r\n250 OK\r\n",
            cmd("GETINFO onions/detached", other));
  // Someone else's service gets the same answer as an address that was never added, so the reply
  // does not reveal that the service exists.
  EXPECT_EQ("552 Unknown Onion Service id\r\n",
            cmd("DEL_ONION " + owned, other));
  EXPECT_EQ("552 Unknown Onion Service id\r\n",
            cmd("DEL_ONION " + new_address()));
  // The id is the bare 56 characters; with the ".onion" suffix it counts as malformed rather than
  // unknown.
  EXPECT_EQ("512 Malformed Onion Service id\r\n",
            cmd("DEL_ONION " + owned + ".onion"));
  // Looked up before the permitted deletions, to show that the refused ones above left the service
  // in place.
  EXPECT_NE(nullptr, service_of(owned));
  // This connection did not create the service, yet may delete it because it is detached.
  EXPECT_EQ("250 OK\r\n", cmd("DEL_ONION " + detached, other));
  EXPECT_EQ(nullptr, service_of(detached));
  EXPECT_EQ("250-onions/detached=\r\n250 OK\r\n",
            cmd("GETINFO onions/detached"));
  EXPECT_EQ("250 OK\r\n", cmd("DEL_ONION " + owned));
  EXPECT_EQ(0u, hs_service_get_num_services());
}

TEST_F(ControlOnion, SeveralOwnedServicesAreListedOnePerLine) {
  const std::string a = add("NEW:BEST Port=80");
  const std::string b = add("NEW:BEST Port=81");
  // A single id fits on a "250-" line, but two need the multi-line form: "250+", one id per line
  // in the order they were added, and a closing "." line.
  EXPECT_EQ("250+onions/current=\r\n" + a + "\r\n" + b + "\r\n.\r\n250 OK\r\n",
            cmd("GETINFO onions/current"));
}

TEST_F(ControlOnion, ClosingTheOwnerDeletesOnlyItsOwnServices) {
  control_connection_t *owner = second_conn();
  // Three services separate the cases: one owned by the closing connection, one it created but
  // detached, and one owned by the connection that stays open.
  const std::string owned = add("NEW:BEST Port=80", owner);
  const std::string detached = add("NEW:BEST Port=80 Flags=Detach", owner);
  const std::string kept = add("NEW:BEST Port=80");
  connection_mark_for_close(&owner->base_);
  // Clears the hold so that the close does not wait for pending output.
  owner->base_.hold_open_until_flushed = 0;
  mainloop_schedule_postloop_cleanup();
  // Marking alone does not finish the close; this pass carries it out. The connection may be gone
  // afterwards, so owner is not used again.
  run_pass();
  EXPECT_EQ(nullptr, service_of(owned));
  EXPECT_NE(nullptr, service_of(detached));
  EXPECT_NE(nullptr, service_of(kept));
  EXPECT_EQ("250-onions/detached=" + detached + "\r\n250 OK\r\n",
            cmd("GETINFO onions/detached"));
}

TEST_F(ControlOnion, HsfetchChecksItsArgumentsAndAnswersFirst) {
  const std::string address = new_address();
  // The server value is 40 hexadecimal digits and so well formed, which is why it is answered with
  // "not found" and not as an invalid argument. The good row expects just "250 OK", with no fetch
  // result in front of it.
  const reply_row rows[] = {
      {"with .onion", "HSFETCH " + address + ".onion",
       "513 Invalid argument \"" + address + ".onion\"\r\n"},
      {"not an address", "HSFETCH nonsense",
       "513 Invalid argument \"nonsense\"\r\n"},
      {"unknown server", "HSFETCH " + address + " SERVER=" +
                             std::string(40, 'A'),
       "552 Server \"" + std::string(40, 'A') + "\" not found\r\n"},
      {"no address", "HSFETCH",
       "512 Bad arguments to HSFETCH: Need at least 1 argument(s)\r\n"},
      {"good", "HSFETCH " + address, "250 OK\r\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.reply, cmd(r.command));
  }
}

TEST_F(ControlOnion, HspostRefusalsUploadNothing) {
  const std::string address = new_address();
  // Drops requests recorded earlier, so that the emptiness check at the end speaks for this test's
  // commands alone.
  dirclient_clear_requests_for_testing();
  // All rows carry the same undecodable body, yet only the last one gets the descriptor error: the
  // address and the server are judged before the descriptor.
  const reply_row rows[] = {
      {"no address", "+HSPOST\r\nhs-descriptor 3\r\n.",
       "512 Missing 'HSADDRESS' argument\r\n"},
      {"bad address", "+HSPOST HSADDRESS=nonsense\r\nhs-descriptor 3\r\n.",
       "512 Malformed onion address\r\n"},
      {"unknown server",
       "+HSPOST SERVER=" + std::string(40, 'B') + " HSADDRESS=" + address +
           "\r\nhs-descriptor 3\r\n.",
       "552 Server \"" + std::string(40, 'B') + "\" not found\r\n"},
      {"undecodable descriptor",
       "+HSPOST HSADDRESS=" + address + "\r\nhs-descriptor 3\r\n.",
       "554 Invalid descriptor\r\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.reply, cmd(r.command));
  }
  EXPECT_TRUE(dirclient_requests_for_testing().empty());
}

// ---- Client authorization ----------------------------------------------------

std::string x25519_b64(uint8_t fill) {
  const std::string key(32, char(fill));
  return b64(key.data(), key.size());
}

TEST_F(ControlOnion, ClientAuthCommandsAnswerEachResult) {
  const std::string a = new_address();
  const std::string key = "x25519:" + x25519_b64(7);
  const std::string zero = x25519_b64(0);
  // The order matters, because credentials persist from row to row. The failed permanent add
  // stores nothing, so the later plain add gets 250 and not 251. Adding again with fill 8 replaces
  // the whole entry: the view shows the new key and no longer the 16-character ClientName. That
  // row also spells the type "X25519", so its case does not matter. The second removal finds
  // nothing and gets 251.
  const reply_row rows[] = {
      {"add: one argument", "ONION_CLIENT_AUTH_ADD " + a,
       "512 Incomplete ONION_CLIENT_AUTH_ADD command\r\n"},
      {"add: bad address", "ONION_CLIENT_AUTH_ADD nonsense " + key,
       "512 Invalid v3 address \"nonsense\"\r\n"},
      {"add: no key blob", "ONION_CLIENT_AUTH_ADD " + a + " x25519:",
       "512 Invalid key type/blob\r\n"},
      {"add: other key type", "ONION_CLIENT_AUTH_ADD " + a + " ed25519:AAAA",
       "552 Unrecognized key type \"ed25519\"\r\n"},
      {"add: short key", "ONION_CLIENT_AUTH_ADD " + a + " x25519:AAAA",
       "512 Failed to decode x25519 private key\r\n"},
      {"add: zero key", "ONION_CLIENT_AUTH_ADD " + a + " x25519:" + zero,
       "553 Invalid private key \"" + zero + "\"\r\n"},
      {"add: empty flags", "ONION_CLIENT_AUTH_ADD " + a + " " + key +
                               " Flags=,",
       "512 Invalid 'Flags' argument\r\n"},
      {"add: unknown flag", "ONION_CLIENT_AUTH_ADD " + a + " " + key +
                                " Flags=Permanent,Forever",
       "512 Invalid 'Flags' argument: \"Forever\"\r\n"},
      {"add: 17-character name", "ONION_CLIENT_AUTH_ADD " + a + " " + key +
                                     " ClientName=" + std::string(17, 'n'),
       "512 ClientName longer than 16 chars\r\n"},
      {"view before any", "ONION_CLIENT_AUTH_VIEW",
       "250-ONION_CLIENT_AUTH_VIEW\r\n250 OK\r\n"},
      {"add: permanent without a directory",
       "ONION_CLIENT_AUTH_ADD " + a + " " + key + " Flags=Permanent",
       "553 Unable to store creds for \"" + a + "\"\r\n"},
      {"add", "ONION_CLIENT_AUTH_ADD " + a + " " + key + " ClientName=" +
                  std::string(16, 'n'),
       "250 OK\r\n"},
      {"add again", "ONION_CLIENT_AUTH_ADD " + a + " X25519:" + x25519_b64(8),
       "251 Client for onion existed and replaced\r\n"},
      {"view one", "ONION_CLIENT_AUTH_VIEW " + a,
       "250-ONION_CLIENT_AUTH_VIEW " + a + "\r\n250-CLIENT " + a + " x25519:" +
           x25519_b64(8) + "\r\n250 OK\r\n"},
      {"view: bad address", "ONION_CLIENT_AUTH_VIEW nonsense",
       "512 Invalid v3 address \"nonsense\"\r\n"},
      {"remove: no argument", "ONION_CLIENT_AUTH_REMOVE",
       "512 Incomplete ONION_CLIENT_AUTH_REMOVE command\r\n"},
      {"remove: bad address", "ONION_CLIENT_AUTH_REMOVE nonsense",
       "512 Invalid v3 address \"nonsense\"\r\n"},
      {"remove", "ONION_CLIENT_AUTH_REMOVE " + a, "250 OK\r\n"},
      {"remove again", "ONION_CLIENT_AUTH_REMOVE " + a,
       "251 No credentials for \"" + a + "\"\r\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.reply, cmd(r.command));
  }
}

TEST_F(ControlOnion, ClientAuthViewListsEveryCredentialSorted) {
  std::vector<std::string> lines;
  for (uint8_t fill : {3, 4, 5}) {
    const std::string address = new_address();
    const std::string key = x25519_b64(fill);
    // Only the middle credential has a name, so the listing must show lines both with and without
    // one.
    const std::string extra = fill == 4 ? " ClientName=bob" : "";
    ASSERT_EQ("250 OK\r\n", cmd("ONION_CLIENT_AUTH_ADD " + address +
                                " x25519:" + key + extra));
    lines.push_back("250-CLIENT " + address + " x25519:" + key + extra +
                    "\r\n");
  }
  // The addresses are random, so insertion order says nothing about the listing. The lines share a
  // prefix up to the address, so sorting them as text sorts them by address.
  std::sort(lines.begin(), lines.end());
  std::string expected = "250-ONION_CLIENT_AUTH_VIEW\r\n";
  for (const auto &l : lines)
    expected += l;
  EXPECT_EQ(expected + "250 OK\r\n", cmd("ONION_CLIENT_AUTH_VIEW"));
}

// The status is a plain int so that a row can also hold a value that is none of the named results.
struct status_row {
  const char *name;
  int status;
  std::string reply;
};

// Calls the two reply functions directly, which reaches results that the command table above does
// not produce, such as 252 for a decrypted descriptor. A status that neither function knows, here
// 9 and -1, must still be answered, with 551, so that the controller is not left waiting.
TEST_F(ControlOnion, ClientAuthResultsOutsideTheTableAreBugs) {
  const std::string a = new_address();
  const std::string q = "\"" + a + "\"";
  const status_row added[] = {
      {"registered", REGISTER_SUCCESS, "250 OK\r\n"},
      {"replaced", REGISTER_SUCCESS_ALREADY_EXISTS,
       "251 Client for onion existed and replaced\r\n"},
      {"decrypted", REGISTER_SUCCESS_AND_DECRYPTED,
       "252 Registered client and decrypted desc\r\n"},
      {"bad address", REGISTER_FAIL_BAD_ADDRESS,
       "512 Invalid v3 address " + q + "\r\n"},
      {"not stored", REGISTER_FAIL_PERMANENT_STORAGE,
       "553 Unable to store creds for " + q + "\r\n"},
      {"outside the table", 9, "551 Internal error\r\n"},
  };
  const status_row removed[] = {
      {"removed", REMOVAL_SUCCESS, "250 OK\r\n"},
      {"none", REMOVAL_SUCCESS_NOT_FOUND,
       "251 No credentials for " + q + "\r\n"},
      {"bad address", REMOVAL_BAD_ADDRESS,
       "512 Invalid v3 address " + q + "\r\n"},
      {"outside the table", -1, "551 Internal error\r\n"},
  };
  for (const auto &r : added) {
    SCOPED_TRACE(r.name);
    control_reply_client_auth_added(conn, r.status, a.c_str());
    EXPECT_EQ(r.reply, output());
  }
  for (const auto &r : removed) {
    SCOPED_TRACE(r.name);
    control_reply_client_auth_removed(conn, r.status, a.c_str());
    EXPECT_EQ(r.reply, output());
  }
  // The two unknown statuses above count as bugs, so the fixture is told to expect them.
  expect_bug_ = true;
}

}  // namespace
