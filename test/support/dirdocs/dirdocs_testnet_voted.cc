// The voted test network: authorities that run as daemons, relays that
// publish to them and a client that starts with nothing cached. Only the
// authorities' v3 keysets are made here; the daemon makes every other key
// itself.
#include <cmath>
#include <ctime>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "support/authcert_maker.h"
#include "support/authority_vekrc.h"
#include "support/command_output.h"
#include "support/dirdocs/dirdocs_testnet.h"
#include "support/dirdocs/dirdocs_testnet_internal.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMaxAuthorities = 9;
// What the bandwidth file says every authority measures, and the least a
// relay measures; the most is a hundred times that.
constexpr int kMeasuredKb = 1000;
constexpr int kLeastMeasuredKb = 100;
// Each authority and relay takes one /16 of 127.0.0.0/8 (not 127.0/16).
constexpr int kMaxServers = 254;

// A DirAuthority line that names no process of the network: the keys are
// made before the real lines can be written.
constexpr char kPlaceholderAuthority[] =
    "DirAuthority placeholder orport=1 "
    "v3ident=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 127.0.0.1:1 "
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n";

std::string shell_quote(const std::string &s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs VEK --list-fingerprint on P's vekrc (which names the placeholder
// authority) and sets P's fingerprint. "" or the problem.
std::string list_fingerprint(const fs::path &vek, dirdocs_testnet::process &p) {
  int status = -1;
  const std::string out = run_output(
      shell_quote(vek.string()) + " -f " +
          shell_quote((p.data_dir / "vekrc").string()) +
          " --list-fingerprint 2>&1",
      &status);
  const std::string prefix = p.name + " ";
  const size_t at = ("\n" + out).find("\n" + prefix);
  if (status != 0 || at == std::string::npos)
    return "vek --list-fingerprint failed for " + p.name + ":\n" + out;
  const std::string line =
      out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
  std::string hex;
  for (char c : line)
    if (c != ' ')
      hex += c;
  if (hex.size() != HEX_DIGEST_LEN)
    return "vek --list-fingerprint gave no fingerprint for " + p.name +
           ": " + line;
  p.fingerprint = hex;
  return {};
}

std::string authority_line_of(const dirdocs_testnet::process &a) {
  return "DirAuthority " + a.name + " orport=" + std::to_string(a.port) +
         " v3ident=" + a.v3ident + " " + a.address + ":" +
         std::to_string(a.dir_port) + " " + a.fingerprint + "\n";
}

// The lines an authority of this network of RELAYS relays adds to the
// common ones: its logs, rounds that stay valid for two intervals, relays
// Stable from the start, the guards named, the bandwidth file, [::1]
// reachable (so that the relays' IPv6 ORPorts are tested and listed) and the
// parameters the network's shape needs.
std::string authority_extra(const fs::path &data_dir,
                            const std::string &guards,
                            const fs::path &bandwidth_file, int relays) {
  std::string out = testnet_log_vekrc(data_dir) +
                    "V3AuthNIntervalsValid 2\n" +
                    "AuthDirVoteStableGuaranteeMinUptime 0\n" +
                    "TestingDirAuthVoteGuard " + guards + "\n" +
                    "V3BandwidthsFile " + bandwidth_file.string() + "\n" +
                    "AuthDirHasIPv6Connectivity 1\n";
  for (const std::string &param : testnet_shape_params(relays))
    out += "ConsensusParams " + param + "\n";
  return out;
}

// What every server of the network adds: distinct subnets enforced, and
// connections it opens leave from its own address, so that peers see the
// address it publishes.
std::string server_extra(const dirdocs_testnet::process &p) {
  return "EnforceDistinctSubnets 1\nOutboundBindAddress " + p.address + "\n";
}

// Seconds of a voting round. Tens of daemons wake at each round's start
// and the authorities must post their votes within a fifth of it: on a
// loaded machine the shortest round (ten seconds) leaves too little, and
// rounds missed that way fill the logs with late votes.
constexpr int kRoundSeconds = 20;

std::string authority_vekrc(const dirdocs_testnet::process &a,
                            const std::string &dir_authority_lines,
                            const std::string &extra) {
  return voting_authority_vekrc(a.name, a.data_dir, a.port, a.dir_port,
                                dir_authority_lines, extra + server_extra(a),
                                a.address, kRoundSeconds);
}

// Where the key of family F lives under the network's directory DIR.
fs::path family_dir(const fs::path &dir, int f) {
  return fs::absolute(dir / ("family" + std::to_string(f)));
}

// Makes the key of family F with VEK (run on the configuration of one of
// its members, MEMBER) and sets *ID to the FamilyId it prints. "" or the
// problem.
std::string make_family_key(const fs::path &vek, const fs::path &dir, int f,
                            const dirdocs_testnet::process &member,
                            std::string *id) {
  if (std::string problem = testnet_make_private_dir(family_dir(dir, f));
      !problem.empty())
    return problem;
  int status = -1;
  const std::string out = run_output(
      shell_quote(vek.string()) + " -f " +
          shell_quote((member.data_dir / "vekrc").string()) +
          " --keygen-family " +
          shell_quote((family_dir(dir, f) / "family").string()) + " 2>&1",
      &status);
  const size_t at = ("\n" + out).find("\nFamilyId ");
  if (status != 0 || at == std::string::npos)
    return "vek --keygen-family failed:\n" + out;
  *id = out.substr(at + 9, out.find('\n', at) - at - 9);
  return {};
}

// The lines relay P adds to the common ones: its IPv6 ORPort and its
// declared family among RELAYS, both as a list (for relays that read
// descriptors) and as a family key FAMILY_IDS[family - 1] kept under DIR
// (for clients, which read microdescriptors).
std::string relay_extra(const dirdocs_testnet::process &p,
                        const std::vector<dirdocs_testnet::process> &relays,
                        const fs::path &dir,
                        const std::vector<std::string> &family_ids) {
  std::string rc = server_extra(p);
  if (p.ipv6_port)
    rc += "ORPort [::1]:" + std::to_string(p.ipv6_port) + "\n";
  if (!p.family)
    return rc;
  std::string members;
  for (const dirdocs_testnet::process &r : relays)
    if (r.family == p.family && r.name != p.name)
      members += (members.empty() ? "$" : ",$") + r.fingerprint;
  return rc + "ContactInfo " + p.name + " <" + p.name +
         "@example.invalid>\n" + "MyFamily " + members + "\n" +
         "FamilyKeyDirectory " + family_dir(dir, p.family).string() + "\n" +
         "FamilyId " + family_ids[size_t(p.family - 1)] + "\n";
}

// The lines client P adds to the common ones.
std::string client_extra(const dirdocs_testnet::process &p) {
  return "EnforceDistinctSubnets 1\nControlPort 127.0.0.1:" +
         std::to_string(p.control_port) + "\n" +
         (p.prefer_ipv6 ? "ClientUseIPv6 1\nClientPreferIPv6ORPort 1\n" : "");
}

// What the bandwidth file says relay NUMBER (1 .. RELAYS) measures: from
// kLeastMeasuredKb to a hundred times that on a geometric scale, the
// relays of each role spread over it.
int measured_kb(int number, int relays) {
  if (relays < 2)
    return kMeasuredKb;
  const int stride = std::gcd(37, relays) == 1 ? 37 : 1;
  const int rank = ((number - 1) * stride) % relays;
  return int(std::lround(kLeastMeasuredKb *
                         std::pow(100.0, double(rank) / (relays - 1))));
}

// The address of relay NUMBER among RELAYS after AUTHORITIES servers: a
// /16 of its own, but the first SHARED_SUBNET share the first one's.
std::string relay_address(int number, int authorities, int shared_subnet) {
  if (number <= shared_subnet)
    return "127." + std::to_string(authorities + 1) + ".0." +
           std::to_string(number);
  return "127." + std::to_string(authorities + number) + ".0.1";
}

// A port held until its process starts: the hold in *HOLD, the port
// returned (0 when none is free).
uint16_t hold_port(std::shared_ptr<held_port> *hold, bool ipv6 = false) {
  *hold = std::make_shared<held_port>(ipv6);
  return uint16_t((*hold)->port());
}

// A port for P besides its main one, held in P's EXTRA_HOLDS.
uint16_t extra_port(dirdocs_testnet::process &p, bool ipv6 = false) {
  p.extra_holds.emplace_back();
  return hold_port(&p.extra_holds.back(), ipv6);
}

// Makes authority number I: its directory, address, v3 keyset and ports.
// "" or the problem.
std::string make_authority(int i, const fs::path &dir,
                           dirdocs_testnet::process *a) {
  a->name = "auth" + std::to_string(i);
  a->data_dir = fs::absolute(dir / a->name);
  a->address = "127." + std::to_string(i) + ".0.1";
  a->port = hold_port(&a->hold);
  a->dir_port = extra_port(*a);
  if (!a->port || !a->dir_port)
    return "no free port on 127.0.0.1";
  std::string problem = testnet_make_private_dir(a->data_dir / "keys");
  if (!problem.empty())
    return problem;
  const test_authority v3;
  a->v3ident = v3.id_hex();
  const fs::path keys = a->data_dir / "keys";
  if (crypto_pk_write_private_key_to_filename(
          v3.signing(), (keys / "authority_signing_key").c_str()) < 0 ||
      !testnet_write_file(keys / "authority_certificate", make_authcert(v3)))
    return "cannot write the v3 keys of " + a->name;
  return {};
}

}  // namespace

std::string testnet_make_voted(const dirdocs_testnet_request &req,
                               dirdocs_testnet *out) {
  if (req.authorities < 1 || req.authorities > kMaxAuthorities)
    return "the number of authorities must be between 1 and " +
           std::to_string(kMaxAuthorities);
  if (req.vek.empty())
    return "a voted network needs the daemon to make its keys";
  if (req.bridge || req.hsdirs)
    return "a voted network has no bridge and no onion-service directories";
  if (req.authorities + req.relays > kMaxServers)
    return "at most " + std::to_string(kMaxServers) +
           " authorities and relays: each takes a /16 of 127.0.0.0/8";
  if (req.clients < 1 || (req.onion_port && req.services < 1))
    return "a voted network needs a client, and a service when asked for one";
  if (req.shared_subnet == 1 || req.shared_subnet < 0 ||
      req.families < 0 || req.families > req.exits ||
      req.shared_subnet + 2 * req.families > req.relays - req.exits)
    return "the relays sharing a /16 and the families must leave room: "
           "two non-exits and an exit a family";
  crypto_early_init();

  out->authorities.assign(size_t(req.authorities), {});
  for (int i = 1; i <= req.authorities; ++i)
    if (std::string problem =
            make_authority(i, req.dir, &out->authorities[size_t(i - 1)]);
        !problem.empty())
      return problem;
  out->relays.assign(size_t(req.relays), {});
  for (int i = 1; i <= req.relays; ++i) {
    dirdocs_testnet::process &p = out->relays[size_t(i - 1)];
    p.name = "relay" + std::to_string(i);
    p.data_dir = fs::absolute(req.dir / p.name);
    p.address = relay_address(i, req.authorities, req.shared_subnet);
    p.port = hold_port(&p.hold);
    if (i % 10 == 0)
      p.ipv6_port = extra_port(p, true);
    p.exit = i > req.relays - req.exits;
    p.middle = !p.exit && i > req.relays - req.exits - req.middles;
    p.measured_kb = measured_kb(i, req.relays);
    const int in_family = i - req.shared_subnet;
    if (in_family >= 1 && in_family <= 2 * req.families)
      p.family = (in_family + 1) / 2;
    else if (i > req.relays - req.families)
      p.family = req.relays - i + 1;
    if (!p.port || (i % 10 == 0 && !p.ipv6_port))
      return "no free port on loopback";
    if (std::string problem = testnet_make_private_dir(p.data_dir);
        !problem.empty())
      return problem;
  }
  out->bridge = {};
  out->clients.assign(size_t(req.clients), {});
  for (int i = 1; i <= req.clients; ++i) {
    dirdocs_testnet::process &c = out->clients[size_t(i - 1)];
    c.name = i == 1 ? "client" : "client" + std::to_string(i);
    c.data_dir = fs::absolute(req.dir / c.name);
    c.port = hold_port(&c.hold);
    if (req.client_tunnel_and_dns) {
      c.http_tunnel_port = extra_port(c);
      c.dns_port = extra_port(c);
    }
    c.control_port = extra_port(c);
    c.prefer_ipv6 = i % 2 == 0;
    if (!c.port || !c.control_port ||
        (req.client_tunnel_and_dns && (!c.http_tunnel_port || !c.dns_port)))
      return "no free port on 127.0.0.1";
  }
  out->client = out->clients.front();
  out->services.assign(req.onion_port ? size_t(req.services) : 0, {});
  for (size_t i = 0; i < out->services.size(); ++i) {
    dirdocs_testnet::process &s = out->services[i];
    s.name = i == 0 ? "service" : "service" + std::to_string(i + 1);
    s.data_dir = fs::absolute(req.dir / s.name);
  }
  out->service = out->services.empty() ? dirdocs_testnet::process{}
                                       : out->services.front();

  // Every relay and authority makes its keys under the placeholder.
  const fs::path bandwidth_file = fs::absolute(req.dir / "bandwidth");
  std::string bandwidth = std::to_string(time(nullptr)) +
                          "\nversion=1.4.0\nsoftware=vek-testnet\n=====\n";
  for (dirdocs_testnet::process &a : out->authorities) {
    if (!testnet_write_file(
            a.data_dir / "vekrc",
            authority_vekrc(a, kPlaceholderAuthority,
                            testnet_log_vekrc(a.data_dir))))
      return "cannot write the files of " + a.name;
    if (std::string problem = list_fingerprint(req.vek, a); !problem.empty())
      return problem;
  }
  for (dirdocs_testnet::process &p : out->relays) {
    if (!testnet_write_file(
            p.data_dir / "vekrc",
            testnet_relay_vekrc(p, kPlaceholderAuthority, true)))
      return "cannot write the files of " + p.name;
    if (std::string problem = list_fingerprint(req.vek, p); !problem.empty())
      return problem;
  }

  // One key per family, made with a member's configuration.
  std::vector<std::string> family_ids(size_t(req.families));
  for (int f = 1; f <= req.families; ++f)
    for (const dirdocs_testnet::process &p : out->relays)
      if (p.family == f && family_ids[size_t(f - 1)].empty())
        if (std::string problem = make_family_key(
                req.vek, req.dir, f, p, &family_ids[size_t(f - 1)]);
            !problem.empty())
          return problem;

  // Then the real configurations.
  out->dir_authority_line.clear();
  std::string guards;
  for (const dirdocs_testnet::process &a : out->authorities) {
    out->dir_authority_line += authority_line_of(a);
    bandwidth += "bw=" + std::to_string(kMeasuredKb) + " node_id=$" +
                 a.fingerprint + "\n";
  }
  for (const dirdocs_testnet::process &p : out->relays) {
    bandwidth += "bw=" + std::to_string(p.measured_kb) + " node_id=$" +
                 p.fingerprint + "\n";
    if (!p.exit && !p.middle)
      guards += (guards.empty() ? "$" : ",$") + p.fingerprint;
  }
  if (!testnet_write_file(bandwidth_file, bandwidth))
    return "cannot write " + bandwidth_file.string();
  for (const dirdocs_testnet::process &a : out->authorities)
    if (!testnet_write_file(
            a.data_dir / "vekrc",
            authority_vekrc(a, out->dir_authority_line,
                            authority_extra(a.data_dir, guards,
                                            bandwidth_file, req.relays))))
      return "cannot write the files of " + a.name;
  for (const dirdocs_testnet::process &p : out->relays)
    if (!testnet_write_file(
            p.data_dir / "vekrc",
            testnet_relay_vekrc(p, out->dir_authority_line, true) +
                relay_extra(p, out->relays, req.dir, family_ids)) ||
        (p.exit && !testnet_write_file(p.data_dir / "resolv.conf",
                                       "nameserver 127.0.0.1\n")))
      return "cannot write the files of " + p.name;
  for (const dirdocs_testnet::process &c : out->clients) {
    if (std::string problem = testnet_make_private_dir(c.data_dir);
        !problem.empty())
      return problem;
    if (!testnet_write_file(
            c.data_dir / "vekrc",
            testnet_client_vekrc(c, out->dir_authority_line,
                                 req.onion_port != 0) +
                client_extra(c)))
      return "cannot write the files of " + c.name;
  }
  for (const dirdocs_testnet::process &s : out->services) {
    if (std::string problem = testnet_make_private_dir(s.data_dir);
        !problem.empty())
      return problem;
    if (!testnet_write_file(
            s.data_dir / "vekrc",
            testnet_service_vekrc(s, out->dir_authority_line,
                                  req.onion_port) +
                "EnforceDistinctSubnets 1\n"))
      return "cannot write the files of " + s.name;
  }
  if (!testnet_write_file(req.dir / "dirauthority", out->dir_authority_line))
    return "cannot write " + (req.dir / "dirauthority").string();
  return {};
}
