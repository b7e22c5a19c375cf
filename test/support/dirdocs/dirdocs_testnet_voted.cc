// The voted test network: authorities that run as daemons, relays that
// publish to them and a client that starts with nothing cached. Only the
// authorities' v3 keysets are made here; the daemon makes every other key
// itself.
#include <ctime>
#include <memory>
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
// What the bandwidth file says every relay and authority measures.
constexpr int kMeasuredKb = 1000;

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
         " v3ident=" + a.v3ident + " 127.0.0.1:" +
         std::to_string(a.dir_port) + " " + a.fingerprint + "\n";
}

// The lines an authority of this network of RELAYS relays adds to the
// common ones: its logs, rounds that stay valid for two intervals, relays
// Stable from the start, the guards named, the bandwidth file and the
// parameters the network's shape needs.
std::string authority_extra(const fs::path &data_dir,
                            const std::string &guards,
                            const fs::path &bandwidth_file, int relays) {
  std::string out = testnet_log_vekrc(data_dir) +
                    "V3AuthNIntervalsValid 2\n" +
                    "AuthDirVoteStableGuaranteeMinUptime 0\n" +
                    "TestingDirAuthVoteGuard " + guards + "\n" +
                    "V3BandwidthsFile " + bandwidth_file.string() + "\n";
  for (const std::string &param : testnet_shape_params(relays))
    out += "ConsensusParams " + param + "\n";
  return out;
}

std::string authority_vekrc(const dirdocs_testnet::process &a,
                            const std::string &dir_authority_lines,
                            const std::string &extra) {
  return voting_authority_vekrc(a.name, a.data_dir, a.port, a.dir_port,
                                dir_authority_lines, extra);
}

// Makes authority number I: its directory, v3 keyset and ports (taken from
// PORTS). "" or the problem.
std::string make_authority(int i, const fs::path &dir,
                           std::vector<std::shared_ptr<held_port>> &ports,
                           dirdocs_testnet::process *a) {
  a->name = "auth" + std::to_string(i);
  a->data_dir = fs::absolute(dir / a->name);
  a->hold = ports.back();
  ports.pop_back();
  a->port = uint16_t(a->hold->port());
  a->extra_holds = {ports.back()};
  ports.pop_back();
  a->dir_port = uint16_t(a->extra_holds[0]->port());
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
  crypto_early_init();
  std::vector<std::shared_ptr<held_port>> ports;
  const int n_ports = 2 * req.authorities + req.relays + 1 +
                      (req.client_tunnel_and_dns ? 2 : 0);
  for (int i = 0; i < n_ports; ++i) {
    ports.push_back(std::make_shared<held_port>());
    if (!ports.back()->port())
      return "no free port on 127.0.0.1";
  }
  auto take_port = [&ports](dirdocs_testnet::process &p) {
    p.hold = ports.back();
    ports.pop_back();
    p.port = uint16_t(p.hold->port());
  };

  out->authorities.assign(size_t(req.authorities), {});
  for (int i = 1; i <= req.authorities; ++i)
    if (std::string problem = make_authority(
            i, req.dir, ports, &out->authorities[size_t(i - 1)]);
        !problem.empty())
      return problem;
  out->relays.assign(size_t(req.relays), {});
  for (int i = 1; i <= req.relays; ++i) {
    dirdocs_testnet::process &p = out->relays[size_t(i - 1)];
    p.name = "relay" + std::to_string(i);
    p.data_dir = fs::absolute(req.dir / p.name);
    take_port(p);
    p.exit = i > req.relays - req.exits;
    p.middle = !p.exit && i > req.relays - req.exits - req.middles;
    if (std::string problem = testnet_make_private_dir(p.data_dir);
        !problem.empty())
      return problem;
  }
  out->bridge = {};
  out->client = {};
  out->client.name = "client";
  out->client.data_dir = fs::absolute(req.dir / "client");
  take_port(out->client);
  if (req.client_tunnel_and_dns) {
    out->client.extra_holds = {ports[0], ports[1]};
    out->client.http_tunnel_port = uint16_t(ports[0]->port());
    out->client.dns_port = uint16_t(ports[1]->port());
  }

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

  // Then the real configurations.
  out->dir_authority_line.clear();
  std::string guards;
  for (const dirdocs_testnet::process &a : out->authorities) {
    out->dir_authority_line += authority_line_of(a);
    bandwidth += "bw=" + std::to_string(kMeasuredKb) + " node_id=$" +
                 a.fingerprint + "\n";
  }
  for (const dirdocs_testnet::process &p : out->relays) {
    bandwidth += "bw=" + std::to_string(kMeasuredKb) + " node_id=$" +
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
            testnet_relay_vekrc(p, out->dir_authority_line, true)) ||
        (p.exit && !testnet_write_file(p.data_dir / "resolv.conf",
                                       "nameserver 127.0.0.1\n")))
      return "cannot write the files of " + p.name;
  if (std::string problem = testnet_make_private_dir(out->client.data_dir);
      !problem.empty())
    return problem;
  if (!testnet_write_file(
          out->client.data_dir / "vekrc",
          testnet_client_vekrc(out->client, out->dir_authority_line, false)))
    return "cannot write the files of client";
  if (!testnet_write_file(req.dir / "dirauthority", out->dir_authority_line))
    return "cannot write " + (req.dir / "dirauthority").string();
  return {};
}
