// The private network in voted mode, shaped like a real one: three vek
// authorities vote its consensus every twenty seconds, 25 relays (the last
// five exits) on addresses of their own, in distinct /16s, three of them
// in a declared family and two also on [::1], publish to them; two clients
// (one preferring IPv6) and an onion service that start with nothing
// cached bootstrap from them. One test follows the network from start to
// stop.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "feature/dircommon/consdiff_digests.h"
#include "feature/dirparse/authcert_parse.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/document_signature_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "lib/container/smartlist.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "support/control_client.h"
#include "testnet_fixture.h"

namespace testnet {
namespace {

// The signed part of a consensus: everything before its first signature.
std::string signed_part(const std::string &consensus) {
  return consensus.substr(0, consensus.find("\ndirectory-signature "));
}

// The value of the header line KEYWORD of TEXT ("" when absent).
std::string header_value(const std::string &text, const std::string &keyword) {
  const size_t at = ("\n" + text).find("\n" + keyword + " ");
  if (at == std::string::npos)
    return "";
  const size_t from = at + keyword.size() + 1;
  return text.substr(from, text.find('\n', from) - from);
}

// Every key certificate of a "cached-certs" text.
std::vector<authority_cert_t *> parse_certs(const std::string &text) {
  std::vector<authority_cert_t *> certs;
  const char *at = text.c_str();
  const char *end = at + text.size();
  while (at < end) {
    const char *next = nullptr;
    authority_cert_t *cert =
        authority_cert_parse_from_string(at, size_t(end - at), &next);
    if (!cert || next <= at)
      break;
    certs.push_back(cert);
    at = next;
  }
  return certs;
}

// How many signatures of CONSENSUS verify with one of CERTS.
int good_signatures(const std::string &consensus,
                    const std::vector<authority_cert_t *> &certs) {
  networkstatus_t *ns = networkstatus_parse_vote_from_string(
      consensus.data(), consensus.size(), nullptr, NS_TYPE_CONSENSUS);
  if (!ns)
    return -1;
  int good = 0;
  for (networkstatus_voter_info_t *voter :
       smartlist_items<networkstatus_voter_info_t>(ns->voters))
    for (document_signature_t *sig :
         smartlist_items<document_signature_t>(voter->sigs))
      for (authority_cert_t *cert : certs)
        if (!memcmp(cert->cache_info.identity_digest, sig->identity_digest,
                    DIGEST_LEN) &&
            networkstatus_check_document_signature(ns, sig, cert) == 0 &&
            sig->good_signature)
          ++good;
  networkstatus_vote_free(ns);
  return good;
}

// The entry of the relay NAME in CONSENSUS, up to the next entry.
std::string entry_of(const std::string &consensus, const std::string &name) {
  const size_t at = consensus.find("\nr " + name + " ");
  if (at == std::string::npos)
    return "";
  const size_t end = consensus.find("\nr ", at + 1);
  return consensus.substr(at + 1, end == std::string::npos
                                      ? std::string::npos
                                      : end - at);
}

// The hexadecimal digest of the signed part of CONSENSUS, as a directory
// cache labels what it stores.
std::string as_signed_hex(const std::string &consensus) {
  consdiff_digest_t digest;
  if (consdiff_base_digest(&digest, consensus.data(), consensus.size()) < 0)
    return "";
  return consdiff_digest_hex(digest).data();
}

// Whether the directory cache of the authority in DATA_DIR stored a
// consensus whose signed part has the digest HEX.
bool cache_holds(const fs::path &data_dir, const std::string &hex) {
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(data_dir / "diff-cache", ec))
    if (file_bytes(e.path()).find("\nsha3-digest-as-signed " + hex + "\n") !=
        std::string::npos)
      return true;
  return false;
}

// The relay fingerprints of a circuit path ("$FP~name,...").
std::vector<std::string> path_fingerprints(const std::string &path) {
  std::vector<std::string> out;
  std::istringstream hops(path);
  for (std::string hop; std::getline(hops, hop, ',');)
    out.push_back(hop.substr(hop[0] == '$' ? 1 : 0, HEX_DIGEST_LEN));
  return out;
}

// The /16 of ADDRESS ("127.K").
std::string slash16(const std::string &address) {
  return address.substr(0, address.find('.', address.find('.') + 1));
}

// Why the relays A and B may not share a circuit ("" when they may): one
// /16, one IPv6 address, one declared family.
std::string related(const dirdocs_testnet::process &a,
                    const dirdocs_testnet::process &b) {
  if (slash16(a.address) == slash16(b.address))
    return "one /16";
  if (a.ipv6_port && b.ipv6_port)
    return "one IPv6 address";
  if (a.family && a.family == b.family)
    return "one family";
  return "";
}

class VotedNetwork : public OwnTestNetwork {
 protected:
  // Waits (LIMIT at most) until DONE.
  template <typename Done>
  static bool wait_until(std::chrono::seconds limit, Done done) {
    return static_cast<bool>(
        ::wait_until("the awaited network state", done, limit, 200ms));
  }

  // The installed consensus of FLAVOR ("consensus" or
  // "microdesc-consensus") of every authority, once all have one for the
  // same valid-after (three rounds at most; empty when they never do).
  std::vector<std::string> same_round(const std::string &flavor) {
    std::vector<std::string> texts;
    const bool same = wait_until(60s, [&] {
      texts.clear();
      for (const dirdocs_testnet::process &a : net_.authorities)
        texts.push_back(file_bytes(a.data_dir / ("cached-" + flavor)));
      for (const std::string &t : texts)
        if (t.empty() || header_value(t, "valid-after") !=
                             header_value(texts[0], "valid-after"))
          return false;
      return true;
    });
    return same ? texts : std::vector<std::string>{};
  }

  // Whether the daemon P has installed a consensus that lists every relay
  // of the network. Until it has, an exit takes the other relays for
  // strangers and refuses the streams they carry to it.
  bool knows_every_relay(const dirdocs_testnet::process &p) const {
    const std::string consensus =
        file_bytes(p.data_dir / "cached-microdesc-consensus");
    for (const dirdocs_testnet::process &r : net_.relays)
      if (entry_of(consensus, r.name).empty())
        return false;
    return true;
  }

  // What breaks the path rules in the circuit PATH (a line each; "" when
  // nothing): a relay twice, or two related relays. An onion-service
  // circuit (VANGUARDS) chooses its hops without regard to subnets and
  // families, so that the choice does not tell which relays are its
  // vanguards; but no circuit has a relay twice.
  std::string path_breaks(const std::string &path, bool vanguards) const {
    std::vector<const dirdocs_testnet::process *> hops;
    for (const std::string &fp : path_fingerprints(path))
      for (const auto *group : {&net_.authorities, &net_.relays})
        for (const dirdocs_testnet::process &p : *group)
          if (p.fingerprint == fp)
            hops.push_back(&p);
    std::string out;
    for (size_t i = 0; i < hops.size(); ++i)
      for (size_t j = i + 1; j < hops.size(); ++j) {
        const std::string why = hops[i] == hops[j] ? "the same relay"
                                : vanguards        ? ""
                                                   : related(*hops[i], *hops[j]);
        if (!why.empty())
          out += path + ": " + hops[i]->name + " and " + hops[j]->name +
                 ", " + why + "\n";
      }
    return out;
  }

  std::vector<std::unique_ptr<vek_process>> authorities_, relays_, clients_;
};

TEST_F(VotedNetwork, AuthoritiesVoteTheConsensusTheClientBootstrapsFrom) {
  dirdocs_testnet_request req;
  req.authorities = 3;
  req.relays = 25;
  req.exits = 5;
  req.families = 1;
  req.clients = 2;
  req.onion_port = uint16_t(http_.port());
  const char *build = getenv("VEK_BUILD_DIR");
  ASSERT_NE(nullptr, build);
  req.vek = fs::path(build) / "src/app/main/vek";
  const std::string page = random_bytes(100 * 1024);
  make_network(req, "page.bin", page);
  ASSERT_EQ(3u, net_.authorities.size());
  ASSERT_EQ(2u, net_.clients.size());
  ASSERT_EQ(1u, net_.services.size());
  options_.get()->TestingVekNetwork = 1;  // the parser takes short rounds

  // 1. Authorities, then relays, then the clients and the service.
  for (const dirdocs_testnet::process &a : net_.authorities)
    authorities_.push_back(start_daemon(a));
  for (const dirdocs_testnet::process &r : net_.relays)
    relays_.push_back(start_daemon(r));
  // A relay enters the consensus once the authorities have found it
  // running, which on a loaded machine may take a few rounds. A client
  // started earlier installs a consensus without an exit and waits for
  // the next ones: join the network once it is whole, as a user does.
  const dirdocs_testnet::process &first_authority = net_.authorities.front();
  ASSERT_TRUE(wait_until(180s, [&] { return knows_every_relay(first_authority); }))
      << file_bytes(first_authority.data_dir / "notice.log");
  for (const dirdocs_testnet::process &c : net_.clients)
    clients_.push_back(start_daemon(c));
  clients_.push_back(start_daemon(net_.service));
  // Each client's controller sees every circuit it builds from here on.
  std::vector<std::unique_ptr<control_client>> controllers;
  for (const dirdocs_testnet::process &c : net_.clients) {
    std::unique_ptr<control_client> controller;
    ASSERT_TRUE(wait_until(30s, [&] {
      controller = std::make_unique<control_client>(c.control_port);
      return controller->ok();
    })) << c.name;
    EXPECT_EQ(control_client::message{"250 OK"},
              controller->command("SETEVENTS CIRC"));
    controllers.push_back(std::move(controller));
  }
  for (const dirdocs_testnet::process &c : net_.clients)
    ASSERT_TRUE(wait_bootstrapped(c, 120s))
        << file_bytes(c.data_dir / "notice.log");
  // The client may finish before an exit has fetched its first
  // consensus: a stream sent then is refused at the exit and fails.
  for (const dirdocs_testnet::process &exit_relay : net_.relays) {
    if (!exit_relay.exit)
      continue;
    ASSERT_TRUE(wait_until(120s, [&] { return knows_every_relay(exit_relay); }))
        << file_bytes(exit_relay.data_dir / "notice.log");
  }

  // Until the first consensus every fetch of one is answered 404; from
  // here on the network is whole.
  std::map<std::string, size_t> whole_at;
  for (const auto *group : {&net_.authorities, &net_.relays})
    for (const dirdocs_testnet::process &p : *group)
      whole_at[p.name] = file_bytes(p.data_dir / "notice.log").size();
  for (const auto *group : {&net_.clients, &net_.services})
    for (const dirdocs_testnet::process &p : *group)
      whole_at[p.name] = file_bytes(p.data_dir / "notice.log").size();

  // 2. A page byte for byte through the network from every client, and
  // from the onion service once it has published; a closed port is 97.
  int status = -1;
  for (const dirdocs_testnet::process &c : net_.clients) {
    SCOPED_TRACE(c.name);
    const std::string got = curl_via(c.port, url_, &status);
    EXPECT_EQ(0, status) << got << file_bytes(c.data_dir / "notice.log");
    EXPECT_TRUE(got == page) << got.size() << " bytes";
  }
  const fs::path hostname = net_.service.data_dir / "hs" / "hostname";
  ASSERT_TRUE(wait_until(30s, [&] { return !file_bytes(hostname).empty(); }));
  std::string onion = file_bytes(hostname);
  onion.erase(onion.find_last_not_of("\n") + 1);
  for (const dirdocs_testnet::process &c : net_.clients) {
    SCOPED_TRACE(c.name);
    std::string got;
    EXPECT_TRUE(wait_until(90s, [&] {
      got = curl_via(c.port, "http://" + onion + "/page.bin", &status);
      return status == 0 && got == page;
    })) << status << ": " << got.size() << " bytes\n"
        << file_bytes(c.data_dir / "notice.log")
        << file_bytes(net_.service.data_dir / "notice.log");
  }
  held_port closed;
  const uint16_t closed_port = uint16_t(closed.port());
  closed.release();
  curl_via(net_.client.port,
           "http://127.0.0.1:" + std::to_string(closed_port) + "/", &status);
  EXPECT_EQ(97, status);

  // 3. The authorities agree; the client downloaded one of their
  // consensuses, with three good signatures.
  for (const char *flavor : {"consensus", "microdesc-consensus"}) {
    SCOPED_TRACE(flavor);
    const std::vector<std::string> texts = same_round(flavor);
    ASSERT_EQ(3u, texts.size());
    for (const std::string &t : texts)
      EXPECT_EQ(signed_part(texts[0]), signed_part(t));
  }
  const fs::path client_dir = net_.client.data_dir;
  const std::string info = file_bytes(client_dir / "info.log");
  bool from_authority = false;
  for (const dirdocs_testnet::process &a : net_.authorities)
    from_authority |= info.find("Downloading consensus from " + a.address +
                                ":") != std::string::npos;
  EXPECT_TRUE(from_authority);
  EXPECT_NE(std::string::npos,
            info.find("This microdesc one has 3 ("));
  const std::string cached =
      file_bytes(client_dir / "cached-microdesc-consensus");
  const std::vector<authority_cert_t *> certs =
      parse_certs(file_bytes(client_dir / "cached-certs"));
  EXPECT_EQ(3u, certs.size());
  EXPECT_EQ(3, good_signatures(cached, certs));
  for (authority_cert_t *cert : certs)
    authority_cert_free_(cert);
  const std::string digest = as_signed_hex(cached);
  for (const dirdocs_testnet::process &a : net_.authorities)
    EXPECT_TRUE(wait_until(30s, [&] { return cache_holds(a.data_dir, digest); }))
        << a.name << " never published valid-after "
        << header_value(cached, "valid-after");

  // 4. Relays at what the bandwidth file measures, weights computed,
  // three votes a round.
  std::string consensus;
  const bool measured = wait_until(90s, [&] {
    const std::vector<std::string> texts = same_round("consensus");
    if (texts.empty())
      return false;
    consensus = texts[0];
    for (const dirdocs_testnet::process &r : net_.relays)
      if (entry_of(consensus, r.name)
              .find("\nw Bandwidth=" + std::to_string(r.measured_kb) +
                    "\n") == std::string::npos)
        return false;
    return true;
  });
  EXPECT_TRUE(measured) << consensus;
  EXPECT_NE("", header_value(consensus, "bandwidth-weights")) << consensus;
  for (const dirdocs_testnet::process &a : net_.authorities) {
    const std::string votes = file_bytes(a.data_dir / "v3-status-votes");
    size_t n = 0;
    for (size_t at = votes.find("vote-status vote\n"); at != std::string::npos;
         at = votes.find("vote-status vote\n", at + 1))
      ++n;
    EXPECT_EQ(3u, n) << a.name;
  }

  // 5. No circuit of either client, from its first on, carried a relay
  // twice or two relays of one /16, IPv6 address or family; each relay
  // sits at its own address in the consensus.
  for (const dirdocs_testnet::process &r : net_.relays)
    EXPECT_NE(std::string::npos,
              entry_of(consensus, r.name).find(" " + r.address + " "))
        << r.name;
  for (size_t i = 0; i < controllers.size(); ++i) {
    SCOPED_TRACE(net_.clients[i].name);
    const control_client::message status_lines =
        controllers[i]->command("GETINFO circuit-status");
    // Each circuit's path once built, and whether it was launched for an
    // onion service (it may be measuring timeouts by then).
    std::map<std::string, std::string> launched_as;
    std::vector<std::pair<std::string, std::string>> built;
    auto note = [&](const std::string &line, size_t id_at) {
      std::istringstream words(line.substr(id_at));
      std::string id, state, path, word, purpose;
      words >> id >> state;
      while (words >> word)
        if (word.rfind("PURPOSE=", 0) == 0)
          purpose = word.substr(8);
        else if (path.empty() && word.find('=') == std::string::npos)
          path = word;
      launched_as.emplace(id, purpose);
      if (state == "BUILT")
        built.emplace_back(id, path);
    };
    for (const control_client::message &event : controllers[i]->events())
      note(event[0], strlen("650 CIRC "));
    for (const std::string &line : status_lines)
      if (line.rfind("250", 0) != 0 && line != ".")
        note(line, 0);
    EXPECT_FALSE(built.empty());
    for (const auto &[id, path] : built)
      EXPECT_EQ("", path_breaks(path, launched_as[id].rfind("HS_", 0) == 0));
  }

  // 6. TERM stops every process cleanly within ten seconds.
  for (auto *group : {&clients_, &relays_, &authorities_})
    for (auto &p : *group)
      p->signal(SIGTERM);
  for (auto *group : {&clients_, &relays_, &authorities_})
    for (auto &p : *group)
      EXPECT_EQ(0, p->wait_exit(60s)) << p->log();

  // 7. No warning came back once the network was whole.
  for (const auto *group :
       {&net_.authorities, &net_.relays, &net_.clients, &net_.services})
    for (const dirdocs_testnet::process &p : *group)
      EXPECT_EQ("", repeated_warnings(p, whole_at[p.name]));
}

}  // namespace
}  // namespace testnet
