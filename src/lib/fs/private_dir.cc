// Checking, creating and repairing private directories.
//
// Every check is made on one open descriptor so that the object checked is
// the object repaired. The directory is opened with O_DIRECTORY|O_NOFOLLOW:
// a symbolic link is refused, and a FIFO planted in its place cannot make
// the open hang.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/err/util_bug.h"
#include "lib/fs/dir.h"
#include "lib/fs/files.h"
#include "lib/fs/scoped_fd.h"
#include "lib/fs/userdb.h"
#include "lib/log/log.h"

namespace {

// Opening for reading means that a directory the process cannot read fails at the open, so it is
// reported and not repaired.
constexpr int DIR_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// What a directory's owner is compared with. Only uid and gid decide; name is there for the log
// message.
struct expected_owner {
  uid_t uid;
  gid_t gid;
  std::string name;
};

std::string user_name_or_unknown(uid_t uid) {
  const struct passwd *pw = vek_getpwuid(uid);
  return pw ? pw->pw_name : "<unknown>";
}

// Returns a copy because getgrgid() reuses its storage: check_ownership puts two group names into
// one message, and the second lookup could overwrite the first.
std::string group_name_or_unknown(gid_t gid) {
  const struct group *gr = getgrgid(gid);
  return gr ? gr->gr_name : "<unknown>";
}

// Without effective_user the real uid and gid of the process are expected, not the effective ones.
// An unknown configured user is a failure, so the check never falls back to the current user.
bool get_expected_owner(const char *effective_user, expected_owner *out) {
  if (!effective_user) {
    out->uid = getuid();
    out->gid = getgid();
    out->name = user_name_or_unknown(out->uid);
    return true;
  }
  const struct passwd *pw = vek_getpwnam(effective_user);
  if (!pw) {
    log_warn(LD_CONFIG, "Error setting configured user: %s not found",
             effective_user);
    return false;
  }
  out->uid = pw->pw_uid;
  out->gid = pw->pw_gid;
  out->name = effective_user;
  return true;
}

int create_private_dir(const char *dirname, unsigned flags) {
  log_info(LD_GENERAL, "Creating directory %s", dirname);
  // The umask may clear more of these bits but cannot add any, so the new directory is never wider
  // than this.
  mode_t mode = (flags & PRIVDIR_GROUP_READABLE) ? 0750 : 0700;
  if (mkdir(dirname, mode) < 0) {
    log_warn(LD_FS, "Error creating directory %s: %s", dirname,
             strerror(errno));
    return -1;
  }
  // Proves that the new directory can be opened under the same rules as an existing one. The
  // descriptor is closed on return.
  scoped_fd fd(vek_open_cloexec(dirname, DIR_OPEN_FLAGS, 0));
  if (!fd.ok()) {
    log_warn(LD_FS, "Could not reopen recently created directory %s: %s",
             dirname, strerror(errno));
    return -1;
  }
  return 0;
}

// Turns a failed open into check_private_dir's result. The error comes in as err because the calls
// made here may change errno.
int handle_open_failure(const char *dirname, unsigned flags, int err) {
  if (err == ENOENT) {
    // Creation is tested first, so it wins when PRIVDIR_ALLOW_MISSING is set as well. With only
    // the latter, 0 is returned although no directory exists.
    if (flags & PRIVDIR_CREATE)
      return create_private_dir(dirname, flags);
    if (flags & PRIVDIR_ALLOW_MISSING)
      return 0;
    log_warn(LD_FS, "Directory %s does not exist.", dirname);
    return -1;
  }
  struct stat st;
  if (err == ENOTDIR && lstat(dirname, &st) == 0) {
    // O_DIRECTORY answers ENOTDIR for links too; name the real reason.
    if (S_ISLNK(st.st_mode)) {
      err = ELOOP;
    } else {
      log_warn(LD_FS, "%s is not a directory", dirname);
      return -1;
    }
  }
  log_warn(LD_FS, "Directory %s cannot be read: %s", dirname, strerror(err));
  return -1;
}

// Runs before any permission is changed, so a directory of another user is rejected untouched.
int check_ownership(const char *dirname, unsigned flags, const struct stat &st,
                    const expected_owner &owner) {
  if (st.st_uid != owner.uid) {
    log_warn(LD_FS,
             "%s is not owned by this user (%s, %d) but by %s (%d). Perhaps "
             "you are running Vek as the wrong user?",
             dirname, owner.name.c_str(), static_cast<int>(owner.uid),
             user_name_or_unknown(st.st_uid).c_str(),
             static_cast<int>(st.st_uid));
    return -1;
  }
  // The group matters only when the flags give it access. Group 0 is accepted beside the expected
  // one.
  bool wrong_group =
      (flags & (PRIVDIR_GROUP_SHARED | PRIVDIR_GROUP_READABLE)) &&
      st.st_gid != owner.gid && st.st_gid != 0;
  if (wrong_group) {
    log_warn(LD_FS,
             "%s is not owned by this group (%s, %d) but by group %s (%d).  "
             "Are you running Vek as the wrong user?",
             dirname, group_name_or_unknown(owner.gid).c_str(),
             static_cast<int>(owner.gid),
             group_name_or_unknown(st.st_gid).c_str(),
             static_cast<int>(st.st_gid));
    return -1;
  }
  return 0;
}

// Rejects or removes mode bits outside the allowed set. With no flags, 0755 has 0055 in common
// with 0077 and becomes 0700; with PRIVDIR_GROUP_READABLE, it has 0005 in common with 0027 and
// becomes 0750.
int check_permissions(int fd, const char *dirname, unsigned flags,
                      const struct stat &st) {
  bool group = flags & (PRIVDIR_GROUP_SHARED | PRIVDIR_GROUP_READABLE);
  mode_t unwanted = group ? 0027 : 0077;
  // Relaxed mode reacts only to write bits, so 0755 passes unchanged. Once a write bit triggers
  // the repair, the full unwanted mask is cleared: 0775 becomes 0700, not 0755.
  mode_t considered = (flags & PRIVDIR_RELAXED) ? (unwanted & 0022) : unwanted;
  if (!(st.st_mode & considered))
    return 0;
  if (flags & PRIVDIR_NO_FIX) {
    log_warn(LD_FS, "Permissions on directory %s are too permissive.", dirname);
    return -1;
  }
  log_warn(LD_FS, "Fixing permissions on directory %s", dirname);
  // Drops the file type but keeps the set-id and sticky bits, which the repair leaves as they
  // were.
  mode_t new_mode = st.st_mode & 07777;
  new_mode |= (flags & PRIVDIR_GROUP_READABLE) ? 0750 : 0700;
  new_mode &= ~unwanted;
  if (fchmod(fd, new_mode) < 0) {
    log_warn(LD_FS, "Could not chmod directory %s: %s", dirname,
             strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace

// Opens the directory, then checks type, owner and permissions in that order, each step ending the
// check on failure. Returns 0 or -1; only the last step changes an existing directory.
int check_private_dir(const char *dirname, unsigned flags,
                      const char *effective_user) {
  vek_assert(dirname);
  scoped_fd fd(vek_open_cloexec(dirname, DIR_OPEN_FLAGS, 0));
  if (!fd.ok())
    return handle_open_failure(dirname, flags, errno);

  log_debug(LD_FS, "stat()ing %s", dirname);
  struct stat st;
  if (fstat(fd.get(), &st) < 0) {
    log_warn(LD_FS, "fstat() on directory %s failed.", dirname);
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    log_warn(LD_FS, "%s is not a directory", dirname);
    return -1;
  }
  expected_owner owner;
  if (!get_expected_owner(effective_user, &owner))
    return -1;
  if (check_ownership(dirname, flags, st, owner) < 0)
    return -1;
  return check_permissions(fd.get(), dirname, flags, st);
}
