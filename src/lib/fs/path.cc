// Path strings: "~" expansion, quoting, parents, absolute paths.
#include "lib/fs/path.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "lib/err/util_bug.h"
#include "lib/fs/userdb.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Splits "~user/rest" into its home directory and rest. False (logged)
// when the user has no home directory.
bool tilde_home_and_rest(std::string_view path, std::string *home,
                         std::string_view *rest) {
  // Handles "~" and "~/rest", the current user's home. For "~" and "~/" the rest is empty, as
  // substr(2) would be out of range for "~".
  if (path.size() == 1 || path[1] == '/') {
    const char *env = getenv("HOME");
    if (!env) {
      log_warn(LD_CONFIG,
               "Couldn't find $HOME environment variable while expanding "
               "\"%s\"; defaulting to \"\".",
               std::string(path).c_str());
      env = "";
    }
    *home = env;
    *rest = path.size() > 2 ? path.substr(2) : std::string_view();
    return true;
  }
  size_t slash = path.find('/');
  // For "~bob/x" the slash is at 4, so the user is the 3 characters "bob" and the rest is "x".
  std::string user(path.substr(
      1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
  *rest = slash == std::string_view::npos ? std::string_view()
                                          : path.substr(slash + 1);
  char *dir = get_user_homedir(user.c_str());
  if (!dir) {
    log_warn(LD_CONFIG, "Couldn't get homedir for \"%s\"", user.c_str());
    return false;
  }
  *home = dir;
  vek_free(dir);
  return true;
}

}  // namespace

// Returns a new string, or null when the named user has no home directory. A "~" anywhere but at
// the start is left alone.
char *expand_filename(const char *filename) {
  vek_assert(filename);
  if (*filename != '~')
    return vek_strdup(filename);
  std::string home;
  std::string_view rest;
  if (!tilde_home_and_rest(filename, &home, &rest))
    return nullptr;
  // Avoids a doubled slash: "/home/bob/" and "x" give "/home/bob/x". With HOME unset, "~/x"
  // becomes "/x".
  if (home.size() > 1 && home.back() == '/')
    home.pop_back();
  home += '/';
  home += rest;
  return vek_strdup(home.c_str());
}

// Strips one pair of surrounding quotes and turns each \" inside into a plain quote. Other
// backslashes are kept. Null means malformed quoting.
char *get_unquoted_path(const char *path) {
  std::string_view in(path);
  if (in.empty())
    return vek_strdup("");
  bool quoted = in.front() == '"';
  bool ends_quoted = in.back() == '"';
  // Rejects a quote at one end only, and a lone quote, which is both first and last character.
  if (quoted != ends_quoted || (quoted && in.size() < 2))
    return nullptr;
  if (quoted)
    in = in.substr(1, in.size() - 2);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '"') {
      // Only a quote right after a backslash may stand inside the path.
      if (i == 0 || in[i - 1] != '\\')
        return nullptr;
      // The backslash was already copied to out, so the quote overwrites it.
      out.back() = '"';
    } else {
      out += in[i];
    }
  }
  return vek_strdup(out.c_str());
}

// Null and "" count as relative, and so does an unexpanded "~/x".
int path_is_relative(const char *path) {
  return !(path && path[0] == '/');
}

void clean_fname_for_stat(char *name) {
  (void)name;
}

// Shortens fname in place: "/a/b/" becomes "/a", "/a" becomes "/", and "/" stays with result 0. A
// name without a separating slash, such as "a", gives -1.
int get_parent_directory(char *fname) {
  vek_assert(fname);
  char *cp = fname + strlen(fname);
  // Drop trailing slashes, but never the one that names the root.
  while (cp > fname + 1 && cp[-1] == '/')
    *--cp = '\0';
  if (cp == fname + 1 && fname[0] == '/')
    return 0;
  // Skip the last component.
  while (cp > fname && cp[-1] != '/')
    --cp;
  if (cp == fname)
    return -1;
  --cp;  // the separating slash
  // The parent is the root, so its slash must stay; the cut goes one character later.
  if (cp == fname) {
    fname[1] = '\0';
    return 0;
  }
  *cp = '\0';
  return 0;
}

char *make_path_absolute(const char *fname) {
  vek_assert(fname);
  if (!path_is_relative(fname))
    return vek_strdup(fname);
  // The buffer doubles from 1024 for as long as getcwd reports ERANGE. On another error the result
  // is a copy of fname, still relative.
  std::string cwd(1024, '\0');
  while (!getcwd(cwd.data(), cwd.size())) {
    if (errno != ERANGE) {
      log_warn(LD_GENERAL, "Unable to find current working directory: %s",
               strerror(errno));
      return vek_strdup(fname);
    }
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the unused NULs; otherwise fname would be appended behind them and lost in the C string
  // copy.
  cwd.resize(strlen(cwd.c_str()));
  cwd += '/';
  cwd += fname;
  return vek_strdup(cwd.c_str());
}
