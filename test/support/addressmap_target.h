// Test helper: the target the client address map holds for a key, read
// through its listing ("KEY TARGET" lines). Header-only; the test links
// the daemon.
#pragma once

#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "feature/client/addressmap.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"

// The target of KEY ("*.k" for a wildcard key), or nothing.
inline std::optional<std::string> addressmap_target_of(const char *key) {
  smartlist_t *lines = smartlist_new();
  addressmap_get_mappings(lines, 0, std::numeric_limits<time_t>::max(), 0);
  std::string want = key;
  vek_strlower(want.data());
  want += " ";
  std::optional<std::string> found;
  for (const char *line : smartlist_items<const char>(lines)) {
    if (std::string(line).rfind(want, 0) == 0)
      found = std::string(line + want.size());
  }
  smartlist_free_all(lines);
  return found;
}
