// A scratch directory for a client daemon that never touches the network:
// "data" (mode 0700) and a "vekrc" naming it, a SocksPort on loopback,
// DisableNetwork, the test authorities and an info-level log file
// "info.log", so a test only adds the cached documents it needs.
#pragma once

#include <filesystem>
#include <vector>

#include "support/dirdocs/dirdocs_authority.h"
#include "support/temp_dir.h"

struct dirdocs_client_dir {
  explicit dirdocs_client_dir(const std::vector<dirdocs_authority> &auths);

  temp_dir scratch;
  const std::filesystem::path dir = scratch.path();
  const std::filesystem::path data = dir / "data";
  const std::filesystem::path vekrc = dir / "vekrc";
  const std::filesystem::path info = dir / "info.log";
};
