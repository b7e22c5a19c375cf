/*
 * Prepares a scratch client directory in the constructor, creating the data directory first and
 * then the configuration that names it.
 */
#include "support/dirdocs/dirdocs_client_dir.h"

#include <fstream>

#include "support/dirdocs/dirdocs_authority.h"

namespace fs = std::filesystem;

dirdocs_client_dir::dirdocs_client_dir(
    const std::vector<dirdocs_authority> &auths) {
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  // The stream is a temporary, so the file is flushed and closed when this statement ends.
  std::ofstream(vekrc) << "DataDirectory " << data.string() << "\n"
                       << "SocksPort 127.0.0.1:auto\n"
                       << "DisableNetwork 1\n"
                       << "Log notice stdout\n"
                       << "Log info file " << info.string() << "\n"
                       << dirdocs_dir_authority_lines(auths);
}
