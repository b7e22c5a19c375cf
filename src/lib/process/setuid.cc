/*
 * Gives up the identity the process started with and takes on that of a named user. switch_id
 * looks the user up, then replaces the supplementary groups, the group ids and the user ids in
 * that order, because each step needs privilege that the last one gives away. It then tries to
 * take the old ids back and treats success as failure. The credentials are logged before and
 * after, and a flag set at the end turns later calls into no-ops.
 */
#include "lib/process/setuid.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/err/util_bug.h"
#include "lib/fs/userdb.h"
#include "lib/log/log.h"

namespace {

// Once set, switch_id returns 0 without looking at its arguments, even if they name another user.
bool have_already_switched_id = false;

int log_supplementary_groups(void) {
  constexpr size_t kMaxGroups = 1024;
  std::vector<gid_t> gids(64);
  int n;
  // getgroups fails with EINVAL when the array is too small, so it doubles from 64 up to 1024
  // entries. Any other error, or a list longer than 1024, ends the loop with n negative.
  while ((n = getgroups(int(gids.size()), gids.data())) < 0 &&
         errno == EINVAL && gids.size() < kMaxGroups)
    gids.resize(gids.size() * 2);
  if (n < 0) {
    log_warn(LD_GENERAL, "Error getting supplementary GIDs: %s",
             strerror(errno));
    return -1;
  }
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i)
      text += ' ';
    text += std::to_string(gids[size_t(i)]);
  }
  log_info(LD_GENERAL, "Supplementary groups are: %s", text.c_str());
  return 0;
}

int log_credential_status(void) {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0) {
    log_warn(LD_GENERAL, "Error getting changed UIDs: %s", strerror(errno));
    return -1;
  }
  log_info(LD_GENERAL, "UID is %u (real), %u (effective), %u (saved)",
           unsigned(ruid), unsigned(euid), unsigned(suid));
  if (getresgid(&rgid, &egid, &sgid) != 0) {
    log_warn(LD_GENERAL, "Error getting changed GIDs: %s", strerror(errno));
    return -1;
  }
  log_info(LD_GENERAL, "GID is %u (real), %u (effective), %u (saved)",
           unsigned(rgid), unsigned(egid), unsigned(sgid));
  return log_supplementary_groups();
}

// Replaces the whole supplementary list with the user's primary group. Groups inherited from the
// starting user would otherwise survive the change of uid and keep their access.
int set_groups(const struct passwd *pw) {
  const gid_t gid = pw->pw_gid;
  if (setgroups(1, &gid) == 0)
    return 0;
  log_warn(LD_GENERAL, "Error setting groups to gid %d: \"%s\".", int(gid),
           strerror(errno));
  // Explains the likely cause only; the result is -1 even when the process already runs as the
  // wanted user.
  if (getuid() == pw->pw_uid) {
    log_warn(LD_GENERAL,
             "Vek is already running as %s.  You do not need the \"User\" "
             "option if you are already running as the user you want to be.  "
             "(If you did not set the User option in your vekrc, check "
             "whether it was specified on the command line by a startup "
             "script.)",
             pw->pw_name);
  } else {
    log_warn(LD_GENERAL,
             "If you set the \"User\" option, you must start Vek as root.");
  }
  return -1;
}

int set_ids(const struct passwd *pw) {
  // The group ids go first: once setuid has dropped root, the process may no longer change to an
  // arbitrary group.
  if (setegid(pw->pw_gid)) {
    log_warn(LD_GENERAL, "Error setting egid to %d: %s", int(pw->pw_gid),
             strerror(errno));
    return -1;
  }
  if (setgid(pw->pw_gid)) {
    log_warn(LD_GENERAL, "Error setting gid to %d: %s", int(pw->pw_gid),
             strerror(errno));
    return -1;
  }
  // Called with root privilege, setuid sets the real, effective and saved ids together, so no
  // saved root id remains to return to.
  if (setuid(pw->pw_uid)) {
    log_warn(LD_GENERAL, "Error setting configured uid to %s (%d): %s",
             pw->pw_name, int(pw->pw_uid), strerror(errno));
    return -1;
  }
  if (seteuid(pw->pw_uid)) {
    log_warn(LD_GENERAL, "Error setting configured euid to %s (%d): %s",
             pw->pw_name, int(pw->pw_uid), strerror(errno));
    return -1;
  }
  return 0;
}

// A switch that can be undone switched nothing.
int check_ids_cannot_be_restored(const struct passwd *pw, uid_t old_uid,
                                 gid_t old_gid) {
  // A process that stays root can always change its ids, so the test would prove nothing.
  if (pw->pw_uid == 0)
    return 0;
  // Here a call that succeeds is the error. After a switch from 0 to 1000, setgid(0) and
  // setegid(0) must both return -1. Equal ids are skipped, because setting an id the process
  // already has succeeds anyway.
  if (old_gid != pw->pw_gid &&
      (setgid(old_gid) != -1 || setegid(old_gid) != -1)) {
    log_warn(LD_GENERAL,
             "Was able to restore group credentials even after switching "
             "GID: this means that the setgid code didn't work.");
    return -1;
  }
  if (old_uid != pw->pw_uid &&
      (setuid(old_uid) != -1 || seteuid(old_uid) != -1)) {
    log_warn(LD_GENERAL,
             "Was able to restore user credentials even after switching "
             "UID: this means that the setuid code didn't work.");
    return -1;
  }
  return 0;
}

}  // namespace

int have_capability_support(void) { return 0; }

int switch_id(const char *user, unsigned flags) {
  vek_assert(user);
  if (have_already_switched_id)
    return 0;
  if (log_credential_status() < 0)
    return -1;
  log_info(LD_GENERAL, "Changing user and groups");
  // Read before anything changes, since the restore check needs the ids the process started with.
  const uid_t old_uid = getuid();
  const gid_t old_gid = getgid();

  const struct passwd *pw = vek_getpwnam(user);
  if (!pw) {
    log_warn(LD_CONFIG, "Error setting configured user: %s not found", user);
    return -1;
  }
  // Only a warning: the switch goes on without the capability.
  if (flags & SWITCH_ID_WARN_WITHOUT_CAPABILITIES) {
    log_warn(LD_CONFIG,
             "KeepBindCapabilities set, but no capability support on this "
             "system.");
  }
  // The || chain stops at the first failure, so the user ids stay untouched if the groups could
  // not be set.
  if (set_groups(pw) < 0 || set_ids(pw) < 0 ||
      check_ids_cannot_be_restored(pw, old_uid, old_gid) < 0)
    return -1;
  if (log_credential_status() < 0)
    return -1;
  have_already_switched_id = true;
  return 0;
}
