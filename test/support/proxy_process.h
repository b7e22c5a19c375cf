// Test helper: test/support/proxy_server.py run as a child process on
// loopback (see script_process.h). Header-only.
#pragma once

#include <string>
#include <vector>

#include "support/script_process.h"

class proxy_process : public script_process {
 public:
  explicit proxy_process(std::vector<std::string> extra_args)
      : script_process("proxy_server.py", std::move(extra_args)) {}
};
