// Glob expansion for configuration includes, and the directories that an
// expansion reads.
#include <errno.h>
#include <glob.h>
#include <string.h>

#include <string>
#include <string_view>

#include "lib/fs/files.h"
#include "lib/fs/path.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

bool is_glob_char_at(std::string_view s, size_t i) {
  return (s[i] == '*' || s[i] == '?') && (i == 0 || s[i - 1] != '\\');
}

// The error that stopped the last expansion of this thread, so that
// callers can tell a refusal (EPERM) from other failures.
thread_local int glob_abort_errno = 0;

// Missing entries and non-directories along the way are not errors.
int glob_errfunc(const char *path, int err) {
  (void)path;
  if (err == ENOENT || err == ENOTDIR)
    return 0;
  glob_abort_errno = err;
  return -1;
}

// Where the first component holding a glob character sits: prev_sep is
// the last "/" before it (-1 if none), next_sep its ending "/" or the last
// character. False when no component holds one.
bool find_glob_component(std::string_view pattern, long *prev_sep,
                         size_t *next_sep) {
  *prev_sep = -1;
  bool glob_in_component = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    bool is_sep = pattern[i] == '/';
    if (!is_sep && is_glob_char_at(pattern, i))
      glob_in_component = true;
    if (glob_in_component && (is_sep || i + 1 == pattern.size())) {
      *next_sep = i;
      return true;
    }
    if (is_sep)
      *prev_sep = static_cast<long>(i);
  }
  return false;
}

// Appends the opened directories of pattern to out. False on glob error.
bool add_glob_opened_files(const std::string &pattern, smartlist_t *out) {
  long prev_sep;
  size_t next_sep;
  if (!find_glob_component(pattern, &prev_sep, &next_sep))
    return true;
  if (prev_sep > 0)
    smartlist_add(out, vek_strndup(pattern.c_str(), prev_sep));
  else
    smartlist_add_strdup(out, prev_sep == 0 ? "/" : "");
  std::string rest = pattern.substr(next_sep + 1);
  if (!has_glob(rest.c_str()))
    return true;
  smartlist_t *matches = vek_glob(pattern.substr(0, next_sep).c_str());
  if (!matches)
    return false;
  bool ok = true;
  for (const char *match : smartlist_items<char>(matches)) {
    if (ok)
      ok = add_glob_opened_files(match + ("/" + rest), out);
  }
  smartlist_free_all(matches);
  return ok;
}

}  // namespace

bool has_glob(const char *pattern) {
  std::string_view s(pattern);
  for (size_t i = 0; i < s.size(); ++i) {
    if (is_glob_char_at(s, i))
      return true;
  }
  return false;
}

smartlist_t *vek_glob(const char *pattern) {
  glob_t matches{};
  int rv = glob(pattern, GLOB_NOSORT, glob_errfunc, &matches);
  if (rv == GLOB_NOMATCH) {
    globfree(&matches);
    return smartlist_new();
  }
  if (rv != 0) {
    globfree(&matches);
    errno = rv == GLOB_ABORTED ? glob_abort_errno : ENOMEM;
    return nullptr;
  }
  size_t plen = strlen(pattern);
  bool dirs_only = plen > 0 && pattern[plen - 1] == '/';
  smartlist_t *result = smartlist_new();
  for (size_t i = 0; i < matches.gl_pathc; ++i) {
    std::string match(matches.gl_pathv[i]);
    if (!match.empty() && match.back() == '/')
      match.pop_back();
    if (dirs_only && !is_dir(file_status(match.c_str())))
      continue;
    smartlist_add_strdup(result, match.c_str());
  }
  globfree(&matches);
  return result;
}

smartlist_t *get_glob_opened_files(const char *pattern) {
  smartlist_t *result = smartlist_new();
  if (!add_glob_opened_files(pattern, result))
    smartlist_free_all(result);
  return result;
}
