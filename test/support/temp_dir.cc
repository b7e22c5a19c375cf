/*
 * Backs tests with a scratch directory from mkdtemp, whose path the constructor stores for sub,
 * put and the destructor's recursive removal.
 */
#include "support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

temp_dir::temp_dir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl =
      std::string(base && *base ? base : "/tmp") + "/vek-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real name afterwards.
  if (!mkdtemp(tmpl.data()))
    abort();
  path_ = tmpl;
}

temp_dir::~temp_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Tests take permissions away; give them back so everything goes.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Must come before the increment, which descends into the directory; links are skipped because
    // chmod would follow them.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

std::string temp_dir::sub(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::string temp_dir::put(std::string_view name,
                          std::string_view contents) const {
  std::string p = sub(name);
  // The temporary stream closes with this statement, flushing the file before the return.
  std::ofstream(p, std::ios::binary) << contents;
  return p;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return "<missing>";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int mode_of(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return -1;
  // Drops the file type bits: 0100644 gives 0644.
  return static_cast<int>(st.st_mode & 07777);
}
