// Test helper for daemons started on loopback: one daemon's directory
// and configuration (a relay on a free 127.0.0.1 ORPort, or a client),
// always with its own local authority and never reaching outside.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/held_port.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"

// A free port on 127.0.0.1 (released for the daemon to take).
inline int free_port() {
  held_port p;
  const int port = p.port();
  p.release();
  return port;
}

// One daemon's directory and configuration.
struct loopback_daemon {
  // EXTRA: further configuration lines.
  loopback_daemon(temp_dir &scratch, const std::string &name, bool relay,
       const std::string &extra = "")
      : dir(std::filesystem::path(scratch.sub(name))), data(dir / "data"),
        or_port(relay ? free_port() : 0) {
    std::filesystem::create_directories(data);
    std::filesystem::permissions(data, std::filesystem::perms::owner_all);
    std::ofstream(dir / "vekrc")
        << "DataDirectory " << data.string() << "\n"
        << "SocksPort 0\nLog notice stdout\nProtocolWarnings 1\n"
        << "DirAuthority local orport=1 no-v2 v3ident="
        << std::string(40, 'A') << " 127.0.0.1:2 " << std::string(40, 'B')
        << "\n"
        << (relay ? "ORPort 127.0.0.1:" + std::to_string(or_port) +
                        "\nNickname " + name +
                        "\nAssumeReachable 1\nPublishServerDescriptor 0\n"
                  : std::string())
        << extra;
  }
  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> a = {"-f", (dir / "vekrc").string()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // The second word of a fingerprint file, once it exists.
  std::string fingerprint(const char *file) const {
    if (!wait_for_file(data / file, std::chrono::seconds(30)))
      return "";
    std::ifstream in(data / file);
    std::string nick, value;
    in >> nick >> value;
    return value;
  }
  std::string rsa() const { return fingerprint("fingerprint"); }
  std::string ed() const { return fingerprint("fingerprint-ed25519"); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(or_port); }

  std::filesystem::path dir, data;
  int or_port;
};
