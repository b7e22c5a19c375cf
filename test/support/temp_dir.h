// Test helper: a private temporary directory removed with everything in it,
// and plain-stdio file helpers that do not go through the code under test.
#pragma once

#include <string>
#include <string_view>

// A new directory under $TMPDIR (or /tmp), removed at destruction.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + name.
  std::string sub(std::string_view name) const;
  // Writes contents to sub(name) and returns that path.
  std::string put(std::string_view name, std::string_view contents) const;

 private:
  std::string path_;
};

// The whole contents of path, or "<missing>".
std::string slurp(const std::string &path);
// The permission bits of path (lstat), or -1.
int mode_of(const std::string &path);
