// Test helper: the files of a directory with their contents, and what
// changed between two such snapshots. Header-only; needs temp_dir.h's
// library for slurp.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "support/temp_dir.h"

// Name -> contents of every entry of DIR ("<dir>" for a directory); empty
// when DIR does not exist.
inline std::map<std::string, std::string> dir_snapshot(const std::string &dir) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(dir))
    return files;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    files[e.path().filename().string()] =
        e.is_regular_file() ? slurp(e.path().string()) : "<dir>";
  return files;
}

// What AFTER holds compared with BEFORE.
struct dir_change {
  std::set<std::string> names;    // every entry of AFTER
  std::set<std::string> changed;  // entries of both whose contents differ
};
inline dir_change dir_compare(const std::map<std::string, std::string> &before,
                              const std::map<std::string, std::string> &after) {
  dir_change d;
  for (const auto &[name, contents] : after) {
    d.names.insert(name);
    const auto old = before.find(name);
    if (old != before.end() && old->second != contents)
      d.changed.insert(name);
  }
  return d;
}
