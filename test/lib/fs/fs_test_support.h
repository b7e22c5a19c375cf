// Test support for code that touches the file system and logs: a private
// temporary directory removed with everything in it, and a capture of the
// log lines emitted while a test runs. Single-threaded tests only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
  // Writes contents to sub(name) with plain stdio (not the code under test).
  std::string put(std::string_view name, std::string_view contents) const;

 private:
  std::string path_;
};

struct smartlist_t;

// Takes a new string (frees it); "<null>" for NULL.
std::string take(char *s);
// Takes the new strings of sl and empties it (sl itself stays).
std::vector<std::string> take_items(smartlist_t *sl);
// Takes a list of new strings (frees it all); {"<null>"} for NULL.
std::vector<std::string> take_list(smartlist_t *sl);

// The whole contents of path, or "<missing>".
std::string slurp(const std::string &path);
// The permission bits of path (lstat), or -1.
int mode_of(const std::string &path);

// Records every log message (all severities and domains) from construction
// to destruction; captures may nest. Initialises logging on first use.
class log_capture {
 public:
  struct entry {
    int severity;
    std::string msg;
  };
  log_capture();
  ~log_capture();
  log_capture(const log_capture &) = delete;
  log_capture &operator=(const log_capture &) = delete;

  const std::vector<entry> &entries() const;
  // True when some message at severity holds text.
  bool has(int severity, std::string_view text) const;
  // True when some message at any severity holds text.
  bool has_any(std::string_view text) const;
  // Every message, one per line, for failure output.
  std::string dump() const;

  void record(int severity, const char *msg);

 private:
  std::vector<entry> entries_;
};
