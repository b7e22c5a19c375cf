/*
 * Gives file tests a throwaway directory, copies of C-owned results and a record of log messages.
 * One log callback serves the whole process and hands each message to every log_capture alive at
 * that moment; captures add themselves on construction and leave on destruction. The take
 * functions free what they are given, so their arguments must not be used as owned data
 * afterwards. Failures come back as "<null>", "<missing>" or -1, which tests can compare directly.
 */
#include "lib/fs/fs_test_support.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Borrowed pointers: each is valid only between the capture's constructor and destructor.
std::vector<log_capture *> active_captures;

// Captures that overlap each get the message; with none active it is dropped.
void capture_cb(int severity, log_domain_mask_t, const char *msg) {
  for (log_capture *c : active_captures)
    c->record(severity, msg);
}

void install_capture_once() {
  // The callback is added once and stays. Adding it per capture would record each message several
  // times.
  static bool installed = false;
  if (installed)
    return;
  installed = true;
  init_logging(1);
  log_severity_list_t all;
  set_log_severity_config(LOG_DEBUG, LOG_ERR, &all);
  add_callback_log(&all, capture_cb);
}

}  // namespace

temp_dir::temp_dir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl =
      std::string(base && *base ? base : "/tmp") + "/vek-fs-test-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer.
  if (!mkdtemp(tmpl.data()))
    abort();
  path_ = tmpl;
}

temp_dir::~temp_dir() {
  namespace fs = std::filesystem;
  // The error_code forms keep failures from throwing out of the destructor.
  std::error_code ec;
  // Tests take permissions away; give them back so everything goes.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory and chmod both follow links, so without the link check a directory outside the
    // tree could be changed. The chmod runs before the iterator advances, which is when it opens
    // that directory.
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
  // The stream is a temporary, so the file is flushed and closed before the path is returned.
  std::ofstream(p, std::ios::binary) << contents;
  return p;
}

std::string take(char *s) {
  if (!s)
    return "<null>";
  std::string out(s);
  vek_free(s);
  return out;
}

std::vector<std::string> take_items(smartlist_t *sl) {
  std::vector<std::string> out;
  for (char *s : smartlist_items<char>(sl))
    out.push_back(take(s));
  // take() has freed the items, so the list must drop its pointers to them.
  smartlist_clear(sl);
  return out;
}

std::vector<std::string> take_list(smartlist_t *sl) {
  if (!sl)
    return {"<null>"};
  std::vector<std::string> out = take_items(sl);
  smartlist_free(sl);
  return out;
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
  // lstat describes a link itself, not what it points to.
  if (lstat(path.c_str(), &st) != 0)
    return -1;
  return static_cast<int>(st.st_mode & 07777);
}

log_capture::log_capture() {
  install_capture_once();
  active_captures.push_back(this);
}

log_capture::~log_capture() {
  // Must happen before the object goes away, or the callback would write into it.
  std::erase(active_captures, this);
}

void log_capture::record(int severity, const char *msg) {
  entries_.push_back({severity, msg});
}

const std::vector<log_capture::entry> &log_capture::entries() const {
  return entries_;
}

bool log_capture::has(int severity, std::string_view text) const {
  for (const entry &e : entries_) {
    if (e.severity == severity && e.msg.find(text) != std::string::npos)
      return true;
  }
  return false;
}

bool log_capture::has_any(std::string_view text) const {
  for (const entry &e : entries_) {
    if (e.msg.find(text) != std::string::npos)
      return true;
  }
  return false;
}

std::string log_capture::dump() const {
  std::string out;
  for (const entry &e : entries_)
    out += "[" + std::to_string(e.severity) + "] " + e.msg + "\n";
  return out;
}
