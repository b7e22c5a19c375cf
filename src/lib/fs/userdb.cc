// Cached user-database lookups.
#include "lib/fs/userdb.h"

#include <string.h>

#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// The last successful name lookup: name, home directory, uid and gid; the
// other fields stay empty. Strings owned here.
struct passwd *cached_pw = nullptr;

void passwd_free(struct passwd *&pw) {
  if (!pw)
    return;
  vek_free(pw->pw_name);
  vek_free(pw->pw_dir);
  vek_free(pw);
}

// Copies just the fields that the cache serves. A deep copy is needed because the next system
// lookup may overwrite the entry passed in.
struct passwd *passwd_dup(const struct passwd *pw) {
  auto *copy =
      static_cast<struct passwd *>(vek_malloc_zero(sizeof(struct passwd)));
  copy->pw_name = vek_strdup(pw->pw_name);
  copy->pw_dir = vek_strdup(pw->pw_dir);
  copy->pw_uid = pw->pw_uid;
  copy->pw_gid = pw->pw_gid;
  return copy;
}

}  // namespace

const struct passwd *vek_getpwnam(const char *name) {
  if (!name) {
    passwd_free(cached_pw);
    return nullptr;
  }
  // The system is asked first, so a cached entry is replaced at each success and used only after a
  // failure. The caller gets the system's entry here, not the cached copy, and must use it before
  // the next lookup.
  if (const struct passwd *pw = getpwnam(name)) {
    passwd_free(cached_pw);
    cached_pw = passwd_dup(pw);
    log_info(LD_GENERAL, "Caching new entry %s for %s", cached_pw->pw_name,
             name);
    return pw;
  }
  if (cached_pw && !strcmp(cached_pw->pw_name, name))
    return cached_pw;
  return nullptr;
}

// Reads the cache but never fills it: a uid is found there only if that user was last looked up by
// name.
const struct passwd *vek_getpwuid(uid_t uid) {
  if (const struct passwd *pw = getpwuid(uid))
    return pw;
  if (cached_pw && cached_pw->pw_uid == uid)
    return cached_pw;
  return nullptr;
}

char *get_user_homedir(const char *username) {
  vek_assert(username);
  const struct passwd *pw = vek_getpwnam(username);
  if (!pw) {
    log_err(LD_CONFIG, "User \"%s\" not found.", username);
    return nullptr;
  }
  return vek_strdup(pw->pw_dir);
}
