// vek-testnet DIR [--relays N] [--exits K] [--middles M] [--hsdirs H]
//             [--onion PORT] [--param NAME=VALUE]...
// vek-testnet DIR --authorities A --vek PATH [--relays N] [--exits K]
//             [--middles M]:
// writes a private network on loopback into DIR (see dirdocs_testnet.h),
// the first H relays onion-service directories, its consensus carrying the
// extra parameters given; or, with --authorities, A authorities that vote
// the consensus, the daemon PATH making every key. Prints, one per line,
// "authority NAME 127.0.0.1:ORPORT DIRPORT FINGERPRINT V3IDENT" for each
// authority, "relay NAME 127.0.0.1:ORPORT FINGERPRINT [exit|middle]
// [hsdir]" for each relay (a middle is a non-exit without the Guard flag)
// and "client 127.0.0.1:SOCKSPORT 127.0.0.1:HTTPTUNNELPORT
// 127.0.0.1:DNSPORT", so scripts can start the processes. With --onion it
// also writes an onion service for 127.0.0.1:PORT into DIR/service (every
// relay an onion-service directory unless --hsdirs says otherwise; the
// client's SocksPort with ExtendedErrors) and prints "service
// 127.0.0.1:PORT HSDIR", HSDIR being where the daemon writes the service's
// keys and "hostname".
// A test program; never installed.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/dirdocs/dirdocs_testnet.h"
#include "support/scoped_options.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: vek-testnet DIR [--relays N] [--exits K] [--middles M] "
          "[--hsdirs H] [--onion PORT] [--param NAME=VALUE]...\n"
          "       vek-testnet DIR --authorities A --vek PATH [--relays N] "
          "[--exits K] [--middles M]\n");
  return 2;
}

// A whole decimal count in [1, 1000], else -1.
int parse_count(const char *text) {
  char *end = nullptr;
  const long v = strtol(text, &end, 10);
  return (end != text && *end == '\0' && v >= 1 && v <= 1000) ? int(v) : -1;
}

// Whether TEXT is NAME=VALUE as a consensus parameter: a name of letters,
// digits and underscores, and a whole decimal (maybe negative) value.
bool is_param(std::string_view text) {
  const size_t eq = text.find('=');
  if (eq == 0 || eq == std::string_view::npos)
    return false;
  for (char c : text.substr(0, eq))
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_')
      return false;
  std::string_view value = text.substr(eq + 1);
  if (!value.empty() && value.front() == '-')
    value.remove_prefix(1);
  if (value.empty() || value.size() > 10)
    return false;
  for (char c : value)
    if (!isdigit(static_cast<unsigned char>(c)))
      return false;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  dirdocs_testnet_request req;
  req.client_tunnel_and_dns = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--relays" || arg == "--exits") && i + 1 < argc) {
      const int n = parse_count(argv[++i]);
      if (n < 0)
        return usage();
      (arg == "--relays" ? req.relays : req.exits) = n;
    } else if ((arg == "--middles" || arg == "--hsdirs") && i + 1 < argc) {
      const int n = parse_count(argv[++i]);
      if (n < 0)
        return usage();
      (arg == "--middles" ? req.middles : req.hsdirs) = n;
    } else if (arg == "--authorities" && i + 1 < argc) {
      req.authorities = parse_count(argv[++i]);
      if (req.authorities < 0)
        return usage();
    } else if (arg == "--vek" && i + 1 < argc) {
      req.vek = argv[++i];
    } else if (arg == "--onion" && i + 1 < argc) {
      const char *text = argv[++i];
      char *end = nullptr;
      const long port = strtol(text, &end, 10);
      if (end == text || *end != '\0' || port < 1 || port > 65535)
        return usage();
      req.onion_port = uint16_t(port);
    } else if (arg == "--param" && i + 1 < argc) {
      if (!is_param(argv[++i]))
        return usage();
      req.params.push_back(argv[i]);
    } else if (!arg.empty() && arg[0] != '-' && req.dir.empty()) {
      req.dir = arg;
    } else {
      return usage();
    }
  }
  // The voted consensus carries the parameters the authorities vote.
  if (req.dir.empty() || req.vek.empty() != (req.authorities == 0) ||
      (req.authorities && !req.params.empty()))
    return usage();
  // A service needs directories to publish to.
  if (req.onion_port && req.hsdirs == 0)
    req.hsdirs = req.relays;
  // The document parsers read the (default) options.
  scoped_options options;
  dirdocs_testnet net;
  const std::string problem = dirdocs_make_testnet(req, &net);
  if (!problem.empty()) {
    fprintf(stderr, "vek-testnet: %s\n", problem.c_str());
    return 1;
  }
  for (const dirdocs_testnet::process &a : net.authorities)
    printf("authority %s 127.0.0.1:%u %u %s %s\n", a.name.c_str(), a.port,
           a.dir_port, a.fingerprint.c_str(), a.v3ident.c_str());
  for (const dirdocs_testnet::process &p : net.relays)
    printf("relay %s 127.0.0.1:%u %s%s%s\n", p.name.c_str(), p.port,
           p.fingerprint.c_str(),
           p.exit ? " exit" : p.middle ? " middle" : "",
           p.hsdir ? " hsdir" : "");
  printf("client 127.0.0.1:%u 127.0.0.1:%u 127.0.0.1:%u\n", net.client.port,
         net.client.http_tunnel_port, net.client.dns_port);
  if (req.onion_port)
    printf("service 127.0.0.1:%u %s\n", unsigned(req.onion_port),
           (net.service.data_dir / "hs").c_str());
  return 0;
}
