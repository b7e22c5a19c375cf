// vek-testnet DIR [--relays N] [--exits K] [--middles M] [--hsdirs H]
//             [--onion PORT] [--param NAME=VALUE]...
// vek-testnet DIR --authorities A --vek PATH [--relays N] [--exits K]
//             [--middles M] [--clients C] [--onion PORT [--services S]]
//             [--shared-subnet R] [--families F]:
// writes a private network on loopback into DIR (see dirdocs_testnet.h),
// the first H relays onion-service directories, its consensus carrying the
// extra parameters given; or, with --authorities, A authorities that vote
// the consensus, the daemon PATH making every key, on addresses of their
// own in 127.0.0.0/8 (see dirdocs_testnet.h): C clients, S onion services,
// the first R relays in one /16, F declared families. Prints, one per
// line, "authority NAME ADDRESS:ORPORT DIRPORT FINGERPRINT V3IDENT" for
// each authority, "relay NAME ADDRESS:ORPORT FINGERPRINT [exit|middle]
// [hsdir] [ipv6=[::1]:PORT] [family=N] [bw=KB]" for each relay (a middle is
// a non-exit without the Guard flag; bw is what the bandwidth file
// measures) and "client 127.0.0.1:SOCKSPORT 127.0.0.1:HTTPTUNNELPORT
// 127.0.0.1:DNSPORT [NAME 127.0.0.1:CONTROLPORT [ipv6]]" for each client
// (voted mode names them), so scripts can start the processes. With
// --onion it
// also writes an onion service for 127.0.0.1:PORT into DIR/service (every
// relay an onion-service directory unless --hsdirs says otherwise; the
// client's SocksPort with ExtendedErrors) and prints "service
// 127.0.0.1:PORT HSDIR [NAME]" for each service, HSDIR being where the
// daemon writes the service's keys and "hostname".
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
          "[--exits K] [--middles M] [--clients C] [--onion PORT "
          "[--services S]] [--shared-subnet R] [--families F]\n");
  return 2;
}

// A whole decimal count in [LEAST, 1000], else -1.
int parse_count(const char *text, int least = 1) {
  char *end = nullptr;
  const long v = strtol(text, &end, 10);
  return (end != text && *end == '\0' && v >= least && v <= 1000) ? int(v)
                                                                  : -1;
}

// Prints the client C; in voted mode with its name and ControlPort.
void print_client(const dirdocs_testnet::process &c, bool voted) {
  printf("client 127.0.0.1:%u 127.0.0.1:%u 127.0.0.1:%u", c.port,
         c.http_tunnel_port, c.dns_port);
  if (voted)
    printf(" %s 127.0.0.1:%u%s", c.name.c_str(), c.control_port,
           c.prefer_ipv6 ? " ipv6" : "");
  printf("\n");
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
    } else if ((arg == "--clients" || arg == "--services") && i + 1 < argc) {
      const int n = parse_count(argv[++i]);
      if (n < 0)
        return usage();
      (arg == "--clients" ? req.clients : req.services) = n;
    } else if ((arg == "--shared-subnet" || arg == "--families") &&
               i + 1 < argc) {
      const int n = parse_count(argv[++i], 0);
      if (n < 0)
        return usage();
      (arg == "--families" ? req.families : req.shared_subnet) = n;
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
  // A service needs directories to publish to; in voted mode the
  // authorities name them.
  if (req.onion_port && req.hsdirs == 0 && !req.authorities)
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
    printf("authority %s %s:%u %u %s %s\n", a.name.c_str(), a.address.c_str(),
           a.port, a.dir_port, a.fingerprint.c_str(), a.v3ident.c_str());
  for (const dirdocs_testnet::process &p : net.relays) {
    printf("relay %s %s:%u %s%s%s", p.name.c_str(), p.address.c_str(), p.port,
           p.fingerprint.c_str(),
           p.exit ? " exit" : p.middle ? " middle" : "",
           p.hsdir ? " hsdir" : "");
    if (p.ipv6_port)
      printf(" ipv6=[::1]:%u", p.ipv6_port);
    if (p.family)
      printf(" family=%d", p.family);
    if (p.measured_kb)
      printf(" bw=%d", p.measured_kb);
    printf("\n");
  }
  const bool voted = req.authorities != 0;
  if (!voted)
    print_client(net.client, false);
  for (const dirdocs_testnet::process &c : net.clients)
    print_client(c, true);
  if (!voted && req.onion_port)
    printf("service 127.0.0.1:%u %s\n", unsigned(req.onion_port),
           (net.service.data_dir / "hs").c_str());
  for (const dirdocs_testnet::process &s : net.services)
    printf("service 127.0.0.1:%u %s %s\n", unsigned(req.onion_port),
           (s.data_dir / "hs").c_str(), s.name.c_str());
  return 0;
}
