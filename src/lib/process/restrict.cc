/*
 * Adjusts two resource limits of the running process, locked memory and open descriptors, and logs
 * what the system refuses. For descriptors, set_max_file_descriptors checks the request against
 * the hard limit, raise_soft_limit does the raising, and usable_descriptors turns the outcome into
 * the budget handed to the caller and the socket code. Memory locking is a separate path that
 * first lifts its own limit and is tried once per process, with a file-level flag remembering the
 * attempt.
 */
#include "lib/process/restrict.h"

#include <sys/mman.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/log/log.h"
#include "lib/net/socket.h"

namespace {

// The system's fixed cap on descriptors where the soft limit cannot follow
// the hard one.
constexpr rlim_t kOpenMax = 64;

bool memory_lock_attempted = false;

// Raising the hard limit takes privilege. A failure is only logged, because the lock that follows
// may still fit within the present limit.
void raise_memlock_limit(void) {
  struct rlimit limit = {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_MEMLOCK, &limit) == -1) {
    // Saved first, since the logging calls may overwrite errno before the second message uses it.
    const int err = errno;
    if (err == EPERM) {
      log_warn(LD_GENERAL, "You appear to lack permissions to change memory "
               "limits. Are you root?");
    }
    log_warn(LD_GENERAL, "Unable to raise RLIMIT_MEMLOCK: %s", strerror(err));
    return;
  }
  log_debug(LD_GENERAL, "RLIMIT_MEMLOCK is now set to RLIM_INFINITY.");
}

// The clamp keeps the conversion to int in range. A soft limit of 1024 gives 1024 - 32 = 992, and
// RLIM_INFINITY gives INT_MAX - 32.
int usable_descriptors(rlim_t soft_limit) {
  const rlim_t capped = soft_limit > rlim_t(INT_MAX) ? rlim_t(INT_MAX)
                                                     : soft_limit;
  return int(capped) - ULIMIT_BUFFER;
}

// Sets the soft limit to the hard one; where the system caps descriptors
// below that, settles for its cap. Returns the soft limit asked for last.
rlim_t raise_soft_limit(struct rlimit rlim, rlim_t limit) {
  // The struct is passed by value, so the caller's copy keeps the old soft limit.
  rlim.rlim_cur = rlim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rlim) == 0)
    return rlim.rlim_cur;
  const int first_err = errno;
  // EINVAL with a hard limit above the cap suggests that the system refuses the value itself, so
  // the cap is tried instead. That leaves 64 - 32 = 32 usable descriptors: a limit of 1000 gets
  // the warning, while a limit of exactly 32 gets the info line.
  if (first_err == EINVAL && rlim.rlim_max > kOpenMax) {
    rlim.rlim_cur = kOpenMax;
    if (setrlimit(RLIMIT_NOFILE, &rlim) == 0) {
      const unsigned long usable = kOpenMax - ULIMIT_BUFFER;
      if (usable < limit) {
        log_warn(LD_CONFIG, "We are limited to %lu file descriptors by "
                 "OPEN_MAX (%lu), and ConnLimit is %lu.  Changing "
                 "ConnLimit; sorry.", usable, (unsigned long)kOpenMax,
                 (unsigned long)limit);
      } else {
        log_info(LD_CONFIG, "Dropped connection limit to %lu based on "
                 "OPEN_MAX (%lu); Apparently, %lu was too high and rlimit "
                 "lied to us.", usable, (unsigned long)kOpenMax,
                 (unsigned long)rlim.rlim_max);
      }
      return rlim.rlim_cur;
    }
  }
  log_warn(LD_CONFIG, "Couldn't set maximum number of file descriptors: %s",
           strerror(first_err));
  return rlim.rlim_cur;
}

}  // namespace

int vek_mlockall(void) {
  if (memory_lock_attempted)
    return 1;
  // Set before the outcome is known, so a failed attempt is not repeated either.
  memory_lock_attempted = true;
  raise_memlock_limit();
  // MCL_FUTURE extends the lock to pages mapped later, so one call is enough.
  if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) {
    log_info(LD_GENERAL, "Insecure OS paging is effectively disabled.");
    return 0;
  }
  const int err = errno;
  if (err == ENOSYS) {
    log_notice(LD_GENERAL,
               "It appears that mlockall() is not available on your platform.");
  } else if (err == EPERM) {
    log_notice(LD_GENERAL, "It appears that you lack the permissions to lock "
               "memory. Are you root?");
  }
  log_notice(LD_GENERAL, "Unable to lock all current and future memory "
             "pages: %s", strerror(err));
  return -1;
}

int set_max_file_descriptors(rlim_t limit, int *max_out) {
  // Together with the hard limit check below, this keeps the budget from going negative: the hard
  // limit is at least 32, and the reserve of 32 is taken from it.
  if (limit < rlim_t(ULIMIT_BUFFER)) {
    log_warn(LD_CONFIG, "ConnLimit must be at least %d. Failing.",
             ULIMIT_BUFFER);
    return -1;
  }
  struct rlimit rlim;
  if (getrlimit(RLIMIT_NOFILE, &rlim) != 0) {
    log_warn(LD_NET, "Could not get maximum number of file descriptors: %s",
             strerror(errno));
    return -1;
  }
  // The hard limit decides, because an unprivileged process may raise its soft limit up to it but
  // not beyond.
  if (rlim.rlim_max < limit) {
    log_warn(LD_CONFIG, "We need %lu file descriptors available, and we're "
             "limited to %lu. Please change your ulimit -n.",
             (unsigned long)limit, (unsigned long)rlim.rlim_max);
    return -1;
  }
  if (rlim.rlim_cur < rlim.rlim_max) {
    log_info(LD_NET, "Raising max file descriptors from %lu to %lu.",
             (unsigned long)rlim.rlim_cur, (unsigned long)rlim.rlim_max);
  }
  // Whether or not the raise worked, the soft limit asked for last is what
  // the descriptor budget is based on.
  *max_out = usable_descriptors(raise_soft_limit(rlim, limit));
  set_max_sockets(*max_out);
  return 0;
}

int vek_disable_debugger_attach(void) {
  log_debug(LD_CONFIG,
            "Attempting to disable debugger attachment to Vek for "
            "unprivileged users.");
  return -1;
}
