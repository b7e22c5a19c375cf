// Test helper: test/support/dns_fixture.py, a UDP DNS server on 127.0.0.1
// answering from a table (see the script for its names), run as a child
// process. Header-only.
#pragma once

#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/script_process.h"

class dns_fixture : public script_process {
 public:
  // EXTRA_ARGS: "--record", "NAME TYPE VALUE TTL" pairs, "--wildcard" ADDR.
  explicit dns_fixture(std::vector<std::string> extra_args = {})
      : script_process("dns_fixture.py", std::move(extra_args)) {}

  // The line a resolver configuration file needs to use this server.
  std::string nameserver_line() const {
    return "nameserver 127.0.0.1:" + std::to_string(port()) + "\n";
  }
  // How many questions of type QTYPE (1 A, 12 PTR, 28 AAAA; 0 any) for
  // NAME, compared ignoring case (empty: any name), arrived so far.
  int queries(const std::string &name = "", int qtype = 0) {
    int n = 0;
    for (const std::string &line : lines()) {
      int type = 0;
      char got[256] = "";
      if (sscanf(line.c_str(), "query %d %255s", &type, got) != 2)
        continue;
      if ((qtype == 0 || type == qtype) &&
          (name.empty() || strcasecmp(name.c_str(), got) == 0))
        ++n;
    }
    return n;
  }
};
