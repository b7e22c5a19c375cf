// The test network generator: what each process finds in its directory,
// and keys that are the ones the documents list.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"
#include "support/dirdocs/dirdocs_testnet.h"
#include "support/dirdocs/dirdocs_text.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

bool has_line(const std::string &text, const std::string &line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Reads a private RSA key and returns the hex digest of its public part, or "" when reading or
// digesting fails, so a bad key file shows up as a mismatch with the expected fingerprint. The
// digest is raw bytes that may include zeros, hence the explicit length.
std::string fingerprint_of_key_file(const fs::path &file) {
  crypto_pk_t *key = crypto_pk_new();
  char digest[DIGEST_LEN];
  std::string hex;
  if (crypto_pk_read_private_key_from_filename(key, file.c_str()) == 0 &&
      crypto_pk_get_digest(key, digest) == 0)
    hex = dirdocs_hex(std::string(digest, sizeof(digest)));
  crypto_pk_free(key);
  return hex;
}

// Builds the line a microdescriptor would carry for this key. A failed read gives "", which
// callers must rule out first: has_line with an empty line would look for a blank line instead of
// a key.
std::string ed25519_id_line(const fs::path &public_key_file) {
  ed25519_public_key_t pk;
  char *tag = nullptr;
  if (ed25519_pubkey_read_from_file(&pk, &tag, public_key_file.c_str()) < 0)
    return {};
  vek_free(tag);
  char b64[ED25519_BASE64_LEN + 1];
  ed25519_public_to_base64(b64, &pk);
  return std::string("id ed25519 ") + b64;
}

TEST(DirdocsTestnet, EveryProcessFindsItsKeysCachesAndConfiguration) {
  scoped_options options;
  temp_dir tmp;
  dirdocs_testnet net;
  dirdocs_testnet_request req;
  req.dir = fs::path(tmp.path()) / "net";
  req.relays = 4;
  req.exits = 2;
  ASSERT_EQ("", dirdocs_make_testnet(req, &net));
  ASSERT_EQ(4u, net.relays.size());
  // The line keeps its final newline here because the whole file is compared; the has_line check
  // below strips it, since has_line adds its own.
  EXPECT_EQ(net.dir_authority_line, slurp((req.dir / "dirauthority").string()));
  EXPECT_EQ(0u, net.dir_authority_line.find("DirAuthority testauth orport="));

  const std::string consensus =
      slurp((net.client.data_dir / "cached-microdesc-consensus").string());
  const std::string microdescs =
      slurp((net.client.data_dir / "cached-microdescs").string());
  // A set drops duplicates, so a port shared by two processes makes the final count fall below
  // five: four relays and the client.
  std::set<uint16_t> ports = {net.client.port};
  for (const dirdocs_testnet::process &p : net.relays) {
    SCOPED_TRACE(p.name);
    ports.insert(p.port);
    const std::string rc = slurp((p.data_dir / "vekrc").string());
    EXPECT_TRUE(has_line(rc, "ORPort 127.0.0.1:" + std::to_string(p.port)));
    EXPECT_TRUE(has_line(rc, "Nickname " + p.name));
    EXPECT_TRUE(has_line(rc, "TestingVekNetwork 1"));
    // A relay has exactly one of ExitRelay 1 and DirCache 1. Exits are the last relays by number,
    // so 4 relays with 2 exits make relay3 and relay4 the exits.
    EXPECT_EQ(p.exit, has_line(rc, "ExitRelay 1"));
    EXPECT_NE(p.exit, has_line(rc, "DirCache 1"));
    EXPECT_EQ(p.exit, p.name == "relay3" || p.name == "relay4");
    EXPECT_TRUE(has_line(rc, net.dir_authority_line.substr(
                                 0, net.dir_authority_line.size() - 1)));
    // The client's caches serve as the reference. Once the relays' copies equal them, the checks
    // on the client's consensus and microdescriptors hold for the relays too.
    for (const char *cache : {"cached-microdesc-consensus", "cached-certs",
                              "cached-microdescs"})
      EXPECT_EQ(slurp((net.client.data_dir / cache).string()),
                slurp((p.data_dir / cache).string()))
          << cache;
    // The keys on disk are the ones the documents name.
    EXPECT_EQ(p.fingerprint,
              fingerprint_of_key_file(p.data_dir / "keys" / "secret_id_key"));
    const std::string id_line =
        ed25519_id_line(p.data_dir / "keys" / "ed25519_master_id_public_key");
    ASSERT_FALSE(id_line.empty());
    EXPECT_TRUE(has_line(microdescs, id_line));
    EXPECT_EQ(0700, mode_of((p.data_dir / "keys").string()) & 0777);
    // The consensus lists the relay at its port with its flags.
    EXPECT_NE(std::string::npos,
              consensus.find(" 127.0.0.1 " + std::to_string(p.port) + " 0\n"));
  }
  EXPECT_EQ(5u, ports.size()) << "every process has its own port";
  const std::string client_rc = slurp((net.client.data_dir / "vekrc").string());
  EXPECT_TRUE(has_line(client_rc,
                       "SocksPort 127.0.0.1:" + std::to_string(net.client.port)));
  EXPECT_FALSE(has_line(client_rc, "UseEntryGuards 0"));
  // The surrounding newlines pin the full flag list: an exit entry without Guard, and a guard
  // entry without Exit. At least one entry of each kind is enough to pass.
  EXPECT_NE(std::string::npos, consensus.find("\ns Exit Fast Running Stable Valid\n"));
  EXPECT_NE(std::string::npos,
            consensus.find("\ns Fast Guard Running Stable V2Dir Valid\n"));
  EXPECT_NE(std::string::npos, microdescs.find("\np accept 1-65535\n"));
}

TEST(DirdocsTestnet, ClientGetsTunnelAndDnsPortsOnlyWhenAsked) {
  scoped_options options;
  temp_dir tmp;
  // Each round has its own directory, because the generator refuses one that already holds a
  // network.
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    dirdocs_testnet net;
    dirdocs_testnet_request req;
    req.dir = fs::path(tmp.path()) / (asked ? "asked" : "plain");
    req.client_tunnel_and_dns = asked;
    ASSERT_EQ("", dirdocs_make_testnet(req, &net));
    const dirdocs_testnet::process &c = net.client;
    const std::string rc = slurp((c.data_dir / "vekrc").string());
    EXPECT_EQ(asked, rc.find("HTTPTunnelPort") != std::string::npos) << rc;
    EXPECT_EQ(asked, rc.find("DNSPort") != std::string::npos) << rc;
    if (!asked) {
      // Both ports are unsigned and widen to int before the addition, so the sum is zero only when
      // both are unset.
      EXPECT_EQ(0, c.http_tunnel_port + c.dns_port);
      continue;
    }
    EXPECT_TRUE(has_line(
        rc, "HTTPTunnelPort 127.0.0.1:" + std::to_string(c.http_tunnel_port)));
    EXPECT_TRUE(has_line(rc, "DNSPort 127.0.0.1:" + std::to_string(c.dns_port)));
    std::set<uint16_t> ports = {c.port, c.http_tunnel_port, c.dns_port};
    for (const dirdocs_testnet::process &r : net.relays)
      ports.insert(r.port);
    // The client contributes three ports and each relay one. A port left unset would enter the set
    // as 0, which the next check rules out.
    EXPECT_EQ(net.relays.size() + 3, ports.size()) << "no port used twice";
    EXPECT_EQ(0u, ports.count(0));
  }
}

TEST(DirdocsTestnet, RefusesWhatCannotMakeANetwork) {
  scoped_options options;
  temp_dir tmp;
  // The members with defaults come last so that a row can stop early; a row that leaves
  // authorities at 0 asks for the generated kind of network.
  struct refusal {
    int relays, exits;
    const char *problem;
    int authorities = 0;
    const char *vek = "";
    bool bridge = false;
    int shared_subnet = 0;
    int families = 0;
  };
  // Each voted row must get past the checks that come before its own. 5 + 250 servers exceed 254.
  // With 10 relays and 2 exits there are 8 non-exits: a shared /16 needs more than one relay, 3
  // families exceed the 2 exits, and 5 sharing plus 2 * 2 family members need 9. The /nonexistent
  // row passes every count check and fails only when the program is run.
  const refusal kRefusals[] = {
      {2, 1, "a network needs at least 3 relays"},
      {3, 0, "the number of exits must be between 1 and the number of relays"},
      {3, 4, "the number of exits must be between 1 and the number of relays"},
      {3, 1, "the number of authorities must be between 1 and 9", 10, "vek"},
      {3, 1, "a voted network needs the daemon to make its keys", 3},
      {3, 1, "a voted network has no bridge and no onion-service directories",
       3, "vek", true},
      {3, 1, "vek --list-fingerprint failed for auth1", 3, "/nonexistent"},
      {250, 10, "at most 254 authorities and relays", 5, "vek"},
      {10, 2, "the relays sharing a /16 and the families must leave room", 3,
       "vek", false, 1},
      {10, 2, "the relays sharing a /16 and the families must leave room", 3,
       "vek", false, 0, 3},
      {10, 2, "the relays sharing a /16 and the families must leave room", 3,
       "vek", false, 5, 2},
  };
  for (const refusal &r : kRefusals) {
    SCOPED_TRACE(r.problem);
    dirdocs_testnet net;
    dirdocs_testnet_request req;
    req.dir = fs::path(tmp.path()) / "refused";
    req.relays = r.relays;
    req.exits = r.exits;
    req.authorities = r.authorities;
    req.vek = r.vek;
    req.bridge = r.bridge;
    req.shared_subnet = r.shared_subnet;
    req.families = r.families;
    // Position 0 means the message starts with the expected text. Some messages go on with
    // details, such as the output of the failed command.
    EXPECT_EQ(0u, dirdocs_make_testnet(req, &net).find(r.problem));
  }
  dirdocs_testnet net;
  dirdocs_testnet_request req;
  req.dir = fs::path(tmp.path()) / "twice";
  ASSERT_EQ("", dirdocs_make_testnet(req, &net));
  // The first call succeeded with the same request, so only the directory's contents can cause
  // this refusal.
  EXPECT_EQ(req.dir.string() + " already holds a network",
            dirdocs_make_testnet(req, &net));
}

}  // namespace

TEST(DirdocsTestnet, ExtraParametersJoinTheConsensusInOrder) {
  scoped_options options;
  temp_dir tmp;
  dirdocs_testnet net;
  dirdocs_testnet_request req;
  req.dir = fs::path(tmp.path()) / "net";
  // Out of order, one overriding a parameter the consensus already sets.
  req.params = {"orconn_high=262144", "CircuitPriorityHalflifeMsec=100",
                "KISTSchedRunInterval=3"};
  ASSERT_EQ("", dirdocs_make_testnet(req, &net));
  const std::string consensus =
      slurp((net.client.data_dir / "cached-microdesc-consensus").string());
  const size_t at = consensus.find("\nparams ");
  ASSERT_NE(std::string::npos, at);
  // Starts after the newline that was found and stops before the next: with newlines at 10 and 50
  // it takes 39 characters from 11.
  const std::string line =
      consensus.substr(at + 1, consensus.find('\n', at + 1) - at - 1);
  // Parameters are ordered by byte value, so upper-case names come before bwweightscale, whatever
  // order the request gave them in.
  EXPECT_EQ(0u, line.find("params CircuitPriorityHalflifeMsec=100 "
                          "KISTSchedRunInterval=3 bwweightscale="))
      << line;
  EXPECT_NE(std::string::npos, line.find(" orconn_high=262144")) << line;
  // An override has to replace the earlier entry, so the old value may not remain beside the new
  // one.
  EXPECT_EQ(std::string::npos, line.find("=30000")) << line;
}
