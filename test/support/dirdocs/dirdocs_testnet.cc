/*
 * Builds a private loopback network on disk, ready for its processes to be started.
 * dirdocs_make_testnet checks the request, hands voted mode to testnet_make_voted, and otherwise
 * holds all ports, makes each relay's keys, and describes the relays from those same keys. The
 * descriptions become one consensus, certificate and microdescriptor set, which is parsed back and
 * then written into every data directory beside a vekrc from the testnet_*_vekrc functions. Keys,
 * ports and documents have to agree, so each is made once and passed along. Helpers that can fail
 * mostly return a string that is empty on success and names the problem otherwise.
 */
#include "support/dirdocs/dirdocs_testnet.h"
#include "support/dirdocs/dirdocs_testnet_internal.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "core/or/versions/protover.h"
#include "feature/dirparse/authcert_parse.h"
#include "feature/dirparse/microdesc_parse.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/document_signature_st.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"
#include "support/dirdocs/dirdocs_authority.h"
#include "support/dirdocs/dirdocs_microdesc.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/dirdocs/dirdocs_relay.h"
#include "support/dirdocs/dirdocs_text.h"

namespace fs = std::filesystem;

namespace {

// Identities and keys sort the relays; the seed fixes only the fields
// nothing reads (bandwidths and such).
constexpr uint64_t kTestnetSeed = 0x7e57;
// testnet_relay gives every relay this same figure, so none outweighs another in the consensus by
// bandwidth.
constexpr uint32_t kBandwidthKb = 1000;

// One relay's secret keys, written where the daemon looks for them.
class relay_secret_keys {
 public:
  // The && chain stops at the first failure, and identity_ may then be null or hold no key.
  // Callers must therefore see ok() return true before they use the other methods, as give_keys
  // does.
  relay_secret_keys() {
    identity_ = crypto_pk_new();
    ok_ = identity_ && crypto_pk_generate_key(identity_) == 0 &&
          ed25519_keypair_generate(&master_, 0) == 0 &&
          curve25519_keypair_generate(&ntor_, 0) == 0;
  }
  // memwipe is used because a compiler may drop a plain memset on an object that is about to die,
  // which would leave the secret keys in memory.
  ~relay_secret_keys() {
    crypto_pk_free(identity_);
    memwipe(&master_, 0, sizeof(master_));
    memwipe(&ntor_, 0, sizeof(ntor_));
  }
  // identity_ is an owned raw pointer, so a copy would free the same key twice.
  relay_secret_keys(const relay_secret_keys &) = delete;
  relay_secret_keys &operator=(const relay_secret_keys &) = delete;

  bool ok() const { return ok_; }
  // Returns the raw 20-byte digest, not hex, or an empty string on failure. The length is passed
  // explicitly because the digest may contain zero bytes.
  std::string identity_digest() const {
    char digest[DIGEST_LEN];
    if (crypto_pk_get_digest(identity_, digest) < 0)
      return {};
    return std::string(digest, sizeof(digest));
  }
  // Returns the raw bytes of the public half only; the secret half leaves this object only through
  // write().
  std::string ed25519_id() const {
    return std::string(reinterpret_cast<const char *>(master_.pubkey.pubkey),
                       sizeof(master_.pubkey.pubkey));
  }
  std::string ntor_key() const {
    return std::string(reinterpret_cast<const char *>(ntor_.pubkey.public_key),
                       sizeof(ntor_.pubkey.public_key));
  }
  // Writes the key files into KEYDIR; "" or what failed.
  std::string write(const fs::path &keydir) const {
    const std::string id = (keydir / "secret_id_key").string();
    const std::string ed_secret =
        (keydir / "ed25519_master_id_secret_key").string();
    const std::string ed_public =
        (keydir / "ed25519_master_id_public_key").string();
    const std::string ntor = (keydir / "secret_onion_key_ntor").string();
    // Writing stops at the first failure, and key files already written stay in KEYDIR.
    if (crypto_pk_write_private_key_to_filename(identity_, id.c_str()) < 0)
      return "cannot write " + id;
    if (ed25519_seckey_write_to_file(&master_.seckey, ed_secret.c_str(),
                                     "type0") < 0)
      return "cannot write " + ed_secret;
    if (ed25519_pubkey_write_to_file(&master_.pubkey, ed_public.c_str(),
                                     "type0") < 0)
      return "cannot write " + ed_public;
    if (curve25519_keypair_write_to_file(&ntor_, ntor.c_str(), "onion") < 0)
      return "cannot write " + ntor;
    return {};
  }

 private:
  crypto_pk_t *identity_ = nullptr;
  ed25519_keypair_t master_{};
  curve25519_keypair_t ntor_{};
  bool ok_ = false;
};

// Writes KEYS into P's data directory and sets P's fingerprint. "" or the
// problem.
std::string give_keys(dirdocs_testnet::process &p,
                      const relay_secret_keys &keys) {
  // This has to come first: write() and identity_digest() need keys that were really generated.
  if (!keys.ok())
    return "cannot make keys for " + p.name;
  std::string problem = testnet_make_private_dir(p.data_dir / "keys");
  if (problem.empty())
    problem = keys.write(p.data_dir / "keys");
  // The fingerprint is set only once all the key files are written, so a failure leaves the old
  // value in place.
  if (problem.empty())
    p.fingerprint = dirdocs_hex(keys.identity_digest());
  return problem;
}

// Starts from a generated relay and overrides every field that must match the process really
// started: its keys, address, port and role. KEYS must be the ones give_keys wrote for that
// process.
dirdocs_relay testnet_relay(const relay_secret_keys &keys, int number,
                            uint16_t or_port, bool exit, bool hsdir,
                            bool middle, time_t now) {
  dirdocs_relay r = dirdocs_make_relays(1, kTestnetSeed + uint64_t(number),
                                        now)[0];
  r.nickname = "relay" + std::to_string(number);
  r.identity = keys.identity_digest();
  // Two minutes ago, so the relay's publication time comes before the now - 60 that
  // dirdocs_make_testnet passes for the consensus.
  r.published = now - 120;
  r.ipv4 = "127.0.0.1";
  r.or_port = or_port;
  // testnet_relay_vekrc writes no DirPort line, so the consensus must not promise one.
  r.dir_port = 0;
  r.ipv6_orport.clear();
  // Both lists are in alphabetical order, the order a consensus needs. Exits get no Guard flag, so
  // guards come only from the other relays.
  r.flags = exit ? std::vector<std::string>{"Exit", "Fast", "Running",
                                            "Stable", "Valid"}
                 : std::vector<std::string>{"Fast", "Guard", "Running",
                                            "Stable", "V2Dir", "Valid"};
  // Erasing by value keeps the order of the remaining flags.
  if (middle)
    std::erase(r.flags, "Guard");
  // HSDir is appended last, so the list is sorted again: an exit ends up with Exit, Fast, HSDir,
  // Running, Stable, Valid.
  if (hsdir) {
    r.flags.push_back("HSDir");
    std::sort(r.flags.begin(), r.flags.end());
    // Services and clients place descriptors only on directories whose
    // version is recent enough to be trusted with them.
    r.version = "Vek 0.4.8.0";
  }
  // Taken from the linked daemon code instead of the generator, so the entry advertises what this
  // build supports.
  r.protocols = protover_get_supported_protocols();
  r.bandwidth_kb = kBandwidthKb;
  // The consensus summary and the microdescriptor policy below describe the same relay and have to
  // change together.
  r.exit_summary = exit ? "accept 1-65535" : "reject 1-65535";
  r.md_policy = exit ? "accept 1-65535" : "";
  // Clients use these two keys in their handshake with the relay, so keys other than those on its
  // disk would make circuits through it fail.
  r.ed25519_id = keys.ed25519_id();
  r.ntor_key = keys.ntor_key();
  // relay_secret_keys::write stores no such key, so the description carries none.
  r.onion_key_pem.clear();
  return r;
}

// The consensus "params" line BASE with EXTRA added ("NAME=VALUE" each;
// a later value of a name replaces an earlier one), sorted as the
// consensus requires.
std::string with_params(const std::string &base,
                        const std::vector<std::string> &extra) {
  // Keyed by the text before '=', the map both drops duplicates and sorts by name. BASE "a=1 c=3"
  // with EXTRA "b=2" and "a=5" gives "a=5 b=2 c=3". A word without '=' counts as a name in full.
  std::map<std::string, std::string> by_name;
  auto add = [&by_name](const std::string &param) {
    by_name[param.substr(0, param.find('='))] = param;
  };
  std::istringstream words(base);
  for (std::string word; words >> word;)
    add(word);
  for (const std::string &param : extra)
    add(param);
  std::string line;
  for (const auto &[name, param] : by_name)
    line += (line.empty() ? "" : " ") + param;
  return line;
}

// Parses the consensus, certificate and microdescriptors back as the
// daemon will, and checks that the authority's signature holds and that
// every listed microdescriptor is there. "" or the first problem.
std::string check_documents(const std::string &consensus,
                            const std::string &certs,
                            const std::string &microdescs,
                            size_t relay_count) {
  // Returning early is fine only here, while there is nothing to free. Later failures go into
  // PROBLEM so that control reaches the frees at the end.
  authority_cert_t *cert =
      authority_cert_parse_from_string(certs.c_str(), certs.size(), nullptr);
  if (!cert)
    return "the certificate does not parse";
  networkstatus_t *ns = networkstatus_parse_vote_from_string(
      consensus.c_str(), consensus.size(), nullptr, NS_TYPE_CONSENSUS);
  std::string problem;
  if (!ns) {
    problem = "the consensus does not parse";
  } else if (ns->flavor != FLAV_MICRODESC ||
             smartlist_len(ns->routerstatus_list) != int(relay_count)) {
    problem = "the consensus lists the wrong relays";
  } else {
    // A return of 0 says only that the signature could be checked; good_signature says whether it
    // held. Both are needed. One good signature is enough because the network has a single
    // authority.
    int good = 0;
    for (networkstatus_voter_info_t *voter :
         smartlist_items<networkstatus_voter_info_t>(ns->voters))
      for (document_signature_t *sig :
           smartlist_items<document_signature_t>(voter->sigs))
        if (networkstatus_check_document_signature(ns, sig, cert) == 0 &&
            sig->good_signature)
          ++good;
    if (good == 0)
      problem = "the consensus signature does not verify";
  }
  // The list and the microdescriptors in it belong to this function, which frees both below.
  smartlist_t *mds = microdescs_parse_from_string(
      microdescs.c_str(), microdescs.c_str() + microdescs.size(), 1,
      SAVED_NOWHERE, nullptr);
  if (problem.empty() && smartlist_len(mds) != int(relay_count))
    problem = "the microdescriptors do not parse";
  // In a microdescriptor consensus, descriptor_digest holds the SHA-256 digest of the relay's
  // microdescriptor, so equal digests tie an entry to its document.
  auto listed = [mds](const routerstatus_t *rs) {
    for (const microdesc_t *md : smartlist_items<microdesc_t>(mds))
      if (!memcmp(md->digest, rs->descriptor_digest, DIGEST256_LEN))
        return true;
    return false;
  };
  // The test on PROBLEM also guards the pointer: it is empty only when NS parsed, so the loop
  // never reads a null consensus.
  if (problem.empty())
    for (const routerstatus_t *rs :
         smartlist_items<routerstatus_t>(ns->routerstatus_list))
      if (!listed(rs))
        problem = "a listed microdescriptor is missing";
  // smartlist_free releases only the list itself, so its elements have to go first.
  for (microdesc_t *md : smartlist_items<microdesc_t>(mds))
    microdesc_free(md);
  smartlist_free(mds);
  networkstatus_vote_free(ns);
  authority_cert_free(cert);
  return problem;
}

}  // namespace

// The parent directory must exist. Binary mode keeps the bytes exact, which matters for documents
// that are signed and hashed. The flush comes before the result is read because a full disk may
// show only when buffered text is written; a failed open also yields false.
bool testnet_write_file(const fs::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return bool(out.flush());
}

// A directory that already exists is no error, and its mode is still narrowed to the owner alone.
// Parents created on the way keep the default mode: making DIR/relay1/keys leaves DIR/relay1 to be
// narrowed by a later call.
std::string testnet_make_private_dir(const fs::path &dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return "cannot create " + dir.string() + ": " + ec.message();
  fs::permissions(dir, fs::perms::owner_all, ec);
  return ec ? "cannot protect " + dir.string() + ": " + ec.message() : "";
}

// Lowers the number of second-layer guards when the network is too small for the default of 4.
// With 3 relays it returns "guard-hs-l2-number=2", with 4 it returns 3, and from 5 on nothing.
// Fewer than 2 relays also give nothing, which keeps the value from reaching 0.
std::vector<std::string> testnet_shape_params(int relays) {
  constexpr int kDefaultLayerTwoGuards = 4;
  if (relays - 1 >= kDefaultLayerTwoGuards || relays < 2)
    return {};
  return {"guard-hs-l2-number=" + std::to_string(relays - 1)};
}

std::string testnet_log_vekrc(const fs::path &data_dir) {
  return "SafeLogging 0\n" + ("Log notice file " +
                               (data_dir / "notice.log").string() + "\n") +
         "Log info file " + (data_dir / "info.log").string() + "\n";
}

// DIR_AUTHORITY_LINES must end with a newline, because the log settings follow it directly.
std::string testnet_common_vekrc(const fs::path &data_dir,
                                 const std::string &dir_authority_lines) {
  return "DataDirectory " + data_dir.string() + "\n" +
         "TestingVekNetwork 1\n" + dir_authority_lines +
         testnet_log_vekrc(data_dir);
}

// The role is read from P: the name "bridge" picks the bridge settings, and otherwise EXIT and
// HSDIR decide. VOTED is true only where authorities run; without them there is nobody to publish
// a descriptor to.
std::string testnet_relay_vekrc(const dirdocs_testnet::process &p,
                                const std::string &dir_authority_lines,
                                bool voted) {
  std::string rc = testnet_common_vekrc(p.data_dir, dir_authority_lines) +
                   "ORPort " + p.address + ":" + std::to_string(p.port) +
                   "\n" + "Address " + p.address + "\n" + "Nickname " +
                   p.name + "\n" +
                   (voted ? "" : "PublishServerDescriptor 0\n") +
                   "AssumeReachable 1\n" + "SocksPort 0\n";
  // A bridge serves its own descriptor to its clients and relays no exit
  // traffic.
  if (p.name == "bridge")
    return rc + "BridgeRelay 1\n" + "DirCache 1\n" +
           "ExitPolicy reject *:*\n";
  // The guards and onion-service directories serve directory documents;
  // the other exits do not. Unpublished, those caches ask only the
  // authority for what they lack (the full-flavour consensus): it never
  // answers, and they retry on their schedule. Asked instead, the other
  // caches would answer 404, and a failed fetch marks the relay that
  // answered down until the consensus changes, which here it never does:
  // no path would be left.
  const bool cache = !p.exit || p.hsdir;
  if (cache && !voted)
    rc += "FetchDirInfoEarly 1\n";
  // Only exits get past this return, the same processes for which dirdocs_make_testnet writes the
  // resolv.conf named below.
  if (!p.exit)
    return rc + "DirCache 1\n" + "ExitPolicy reject *:*\n";
  // Voted in, a loopback-only policy would read "reject 1-65535" in the
  // consensus and no client would choose the exit, so it is open; its
  // resolver still answers on 127.0.0.1 only.
  return rc + (p.hsdir ? "DirCache 1\n" : "DirCache 0\n") + "ExitRelay 1\n" +
         (voted ? "ExitPolicy accept *:*\n"
                : "ExitPolicy accept 127.0.0.1:*, reject *:*\n") +
         "ServerDNSDetectHijacking 0\n" + "ServerDNSResolvConfFile " +
         (p.data_dir / "resolv.conf").string() + "\n";
}

// HiddenServicePort applies to the HiddenServiceDir before it, so the order of these two lines
// matters.
std::string testnet_service_vekrc(const dirdocs_testnet::process &p,
                                  const std::string &dir_authority_lines,
                                  uint16_t onion_port) {
  return testnet_common_vekrc(p.data_dir, dir_authority_lines) +
         "SocksPort 0\n" + "HiddenServiceDir " + (p.data_dir / "hs").string() +
         "\n" + "HiddenServicePort 80 127.0.0.1:" +
         std::to_string(onion_port) + "\n";
}

std::string testnet_client_vekrc(const dirdocs_testnet::process &p,
                                 const std::string &dir_authority_lines,
                                 bool extended_errors) {
  std::string rc = testnet_common_vekrc(p.data_dir, dir_authority_lines) +
                   "SocksPort 127.0.0.1:" + std::to_string(p.port) +
                   (extended_errors ? " ExtendedErrors" : "") + "\n";
  // Zero means the port was not asked for; a held port is never 0 because dirdocs_make_testnet
  // rejects that.
  if (p.http_tunnel_port)
    rc += "HTTPTunnelPort 127.0.0.1:" + std::to_string(p.http_tunnel_port) +
          "\n";
  if (p.dns_port)
    rc += "DNSPort 127.0.0.1:" + std::to_string(p.dns_port) + "\n";
  return rc;
}

// All checks down to the voted branch apply to both modes and run before anything is written.
std::string dirdocs_make_testnet(const dirdocs_testnet_request &req,
                                 dirdocs_testnet *out) {
  if (req.relays < 3)
    return "a network needs at least 3 relays";
  if (req.exits < 1 || req.exits > req.relays)
    return "the number of exits must be between 1 and the number of relays";
  // With 5 relays, 2 exits and 2 middles leave relay1 as the guard; 3 exits and 2 middles are
  // refused.
  if (req.middles < 0 || req.exits + req.middles >= req.relays)
    return "the middles and exits must leave at least one guard";
  if (req.hsdirs < 0 || req.hsdirs > req.relays)
    return "the number of onion-service directories must be between 0 and "
           "the number of relays";
  // Without voting, this file is written last, so it marks a finished network. A run that failed
  // midway leaves none and does not trip this check.
  if (fs::exists(req.dir / "dirauthority"))
    return req.dir.string() + " already holds a network";
  if (req.authorities)
    return testnet_make_voted(req, out);
  // Must run before the first key is generated below.
  crypto_early_init();
  const time_t now = req.now ? req.now : time(nullptr);

  // Every port at once, so that no two are the same.
  std::vector<std::shared_ptr<held_port>> ports;
  // Port indexes run: relays, client, the authority's DirPort and ORPort, then tunnel and DNS if
  // asked for, then the bridge. With 3 relays and both extras there are 9: 0-2 relays, 3 client,
  // 4-5 authority, 6-7 tunnel and DNS, 8 bridge. Code below computes these indexes by hand, so a
  // new port has to be added in both places.
  const int extra_ports =
      (req.client_tunnel_and_dns ? 2 : 0) + (req.bridge ? 1 : 0);
  for (int i = 0; i < req.relays + 3 + extra_ports; ++i) {
    ports.push_back(std::make_shared<held_port>());
    if (!ports.back()->port())
      return "no free port on 127.0.0.1";
  }
  auto port_of = [&](int i) { return uint16_t(ports[size_t(i)]->port()); };

  std::vector<dirdocs_authority> auths =
      dirdocs_make_authorities(1, kTestnetSeed);
  dirdocs_authority &auth = auths[0];
  auth.nickname = "testauth";
  // These two ports only fill the authority's line. Their holds are not copied into *OUT, so they
  // end with PORTS when this function returns.
  auth.dir_port = port_of(req.relays + 1);
  auth.or_port = port_of(req.relays + 2);
  out->dir_authority_line = auth.dir_authority_line();

  std::vector<dirdocs_relay> listed;
  out->relays.clear();
  for (int i = 1; i <= req.relays; ++i) {
    dirdocs_testnet::process p;
    p.name = "relay" + std::to_string(i);
    // Made absolute because vekrc names this path and the daemon may be started from another
    // working directory.
    p.data_dir = fs::absolute(req.dir / p.name);
    p.port = port_of(i - 1);
    p.hold = ports[size_t(i - 1)];
    // Roles are dealt from the end: with 5 relays, 1 exit and 1 middle, relay5 is the exit, relay4
    // the middle and relays 1 to 3 the guards. HSDirs are dealt from the front, so a large enough
    // number makes exits HSDirs too.
    p.exit = i > req.relays - req.exits;
    p.middle = !p.exit && i > req.relays - req.exits - req.middles;
    p.hsdir = i <= req.hsdirs;
    // The secrets live for one pass of the loop: they go to disk, LISTED takes only public values,
    // and the destructor wipes the rest.
    relay_secret_keys keys;
    if (std::string problem = give_keys(p, keys); !problem.empty())
      return problem;
    listed.push_back(
        testnet_relay(keys, i, p.port, p.exit, p.hsdir, p.middle, now));
    out->relays.push_back(p);
  }
  // Reset first, so that a reused *OUT shows an empty name when no bridge is wanted.
  out->bridge = {};
  if (req.bridge) {
    // The bridge's port comes last, so its index moves by 2 when the client has its extra ports.
    // The bridge is never added to LISTED, which keeps it out of the consensus.
    const int at = req.relays + 3 + (req.client_tunnel_and_dns ? 2 : 0);
    dirdocs_testnet::process &b = out->bridge;
    b.name = "bridge";
    b.data_dir = fs::absolute(req.dir / b.name);
    b.port = port_of(at);
    b.hold = ports[size_t(at)];
    relay_secret_keys keys;
    if (std::string problem = give_keys(b, keys); !problem.empty())
      return problem;
  }
  // A consensus lists relays in ascending order of identity digest. std::string compares bytes as
  // unsigned, which gives that order. out->relays keeps its numeric order.
  std::sort(listed.begin(), listed.end(),
            [](const dirdocs_relay &a, const dirdocs_relay &b) {
              return a.identity < b.identity;
            });
  out->client.name = "client";
  out->client.data_dir = fs::absolute(req.dir / "client");
  out->client.port = port_of(req.relays);
  out->client.hold = ports[size_t(req.relays)];
  if (req.client_tunnel_and_dns) {
    out->client.http_tunnel_port = port_of(req.relays + 3);
    out->client.dns_port = port_of(req.relays + 4);
    out->client.extra_holds = {ports[size_t(req.relays + 3)],
                               ports[size_t(req.relays + 4)]};
  }

  dirdocs_netstatus doc = dirdocs_consensus(dirdocs_kind::consensus_md, auths,
                                            listed, now - 60);
  // No authority runs to replace this consensus, so a test has to finish within its three hours of
  // validity.
  doc.fresh_seconds = 3600;
  doc.valid_seconds = 3 * 3600;
  doc.recommended_client_protocols =
      protover_get_recommended_client_protocols();
  doc.recommended_relay_protocols = protover_get_recommended_relay_protocols();
  doc.required_client_protocols = protover_get_required_client_protocols();
  doc.required_relay_protocols = protover_get_required_relay_protocols();
  // Order matters: with_params lets later values win, so the caller's parameters override the ones
  // chosen for the network's size.
  std::vector<std::string> params = testnet_shape_params(req.relays);
  params.insert(params.end(), req.params.begin(), req.params.end());
  doc.params = with_params(doc.params, params);
  const std::string consensus = dirdocs_render(doc);
  const std::string certs = dirdocs_cached_certs(auths, now);
  const std::string microdescs = dirdocs_microdesc_cache(listed, now);
  // Checked before any document is written, so a bad set fails here with a reason and not later
  // inside a daemon.
  if (std::string problem =
          check_documents(consensus, certs, microdescs, listed.size());
      !problem.empty())
    return problem;

  out->service = {};
  if (req.onion_port) {
    out->service.name = "service";
    out->service.data_dir = fs::absolute(req.dir / "service");
  }

  // These copies share the port holds with *OUT and vanish on return, leaving the caller's holds
  // in charge.
  std::vector<dirdocs_testnet::process> all = out->relays;
  all.push_back(out->client);
  if (req.bridge)
    all.push_back(out->bridge);
  if (req.onion_port)
    all.push_back(out->service);
  for (const dirdocs_testnet::process &p : all) {
    // For relays and the bridge the directory already exists, made as the parent of "keys"; this
    // call narrows its mode.
    if (std::string problem = testnet_make_private_dir(p.data_dir); !problem.empty())
      return problem;
    // The name selects the configuration, so these names must match the ones set above. Relays and
    // the bridge both take the last branch.
    std::string rc =
        p.name == "client"
            ? testnet_client_vekrc(p, out->dir_authority_line,
                                   req.onion_port != 0)
        : p.name == "service"
            ? testnet_service_vekrc(p, out->dir_authority_line,
                                    req.onion_port)
            : testnet_relay_vekrc(p, out->dir_authority_line, false);
    const bool ok =
        testnet_write_file(p.data_dir / "vekrc", rc) &&
        testnet_write_file(p.data_dir / "cached-microdesc-consensus", consensus) &&
        testnet_write_file(p.data_dir / "cached-certs", certs) &&
        testnet_write_file(p.data_dir / "cached-microdescs", microdescs) &&
        (!p.exit ||
         testnet_write_file(p.data_dir / "resolv.conf", "nameserver 127.0.0.1\n"));
    if (!ok)
      return "cannot write the files of " + p.name;
  }
  // Kept until everything else has succeeded, because the check at the start takes this file as
  // the sign of an existing network.
  if (!testnet_write_file(req.dir / "dirauthority", out->dir_authority_line))
    return "cannot write " + (req.dir / "dirauthority").string();
  return {};
}
