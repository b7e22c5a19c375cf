/*
 * Matches exited children to the callbacks registered for their pids. Registration puts an entry
 * in a map, and the reaping loop takes it out again before running its callback. The entry's
 * memory belongs to whoever registered it, and its running flag tells clear_waitpid_callback
 * whether the map still has to be updated before the free.
 */
#include "lib/process/waitpid.h"

#include <sys/wait.h>

#include <unordered_map>

#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

struct waitpid_callback_t {
  pid_t pid;
  waitpid_callback_fn_t alert_fn;
  void *alert_fn_arg;
  bool running;  // still in the map, waiting for its child
};

namespace {

// Child pid -> its waiting entry. Built on first use and never freed, so
// that reaping at shutdown needs no particular order.
std::unordered_map<pid_t, waitpid_callback_t *> &process_map() {
  static auto *map = new std::unordered_map<pid_t, waitpid_callback_t *>();
  return *map;
}

// Removes and returns the entry for pid, or NULL.
waitpid_callback_t *take_entry(pid_t pid) {
  auto it = process_map().find(pid);
  if (it == process_map().end())
    return nullptr;
  waitpid_callback_t *ent = it->second;
  process_map().erase(it);
  return ent;
}

}  // namespace

waitpid_callback_t *set_waitpid_callback(pid_t pid, waitpid_callback_fn_t fn,
                                         void *arg) {
  auto *ent = static_cast<waitpid_callback_t *>(
      vek_malloc_zero(sizeof(waitpid_callback_t)));
  ent->pid = pid;
  ent->alert_fn = fn;
  ent->alert_fn_arg = arg;
  ent->running = true;
  // A reference into the map: a new pid starts as NULL here, and the assignment below fills the
  // slot.
  waitpid_callback_t *&slot = process_map()[pid];
  if (slot) {
    log_warn(LD_BUG, "Replaced a waitpid monitor on pid %u. That should be "
             "impossible.", unsigned(pid));
    // The old owner can then clear its entry without erasing the new one, which now holds the pid.
    slot->running = false;
  }
  slot = ent;
  return ent;
}

void clear_waitpid_callback(waitpid_callback_t *ent) {
  if (!ent)
    return;
  if (ent->running) {
    auto it = process_map().find(ent->pid);
    if (it == process_map().end() || it->second != ent) {
      log_warn(LD_BUG, "Couldn't remove waitpid monitor for pid %u.",
               unsigned(ent->pid));
      return;
    }
    process_map().erase(it);
  }
  vek_free(ent);
}

void notify_pending_waitpid_callbacks(void) {
  int status = 0;
  pid_t child;
  // Several exits may be merged into one SIGCHLD, so the loop reaps until no exited child is left;
  // WNOHANG keeps it from blocking.
  while ((child = waitpid(-1, &status, WNOHANG)) > 0) {
    // A child calling exit(3) yields 3, one killed by SIGTERM yields -1.
    const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    waitpid_callback_t *ent = take_entry(child);
    if (!ent || !ent->running) {
      log_info(LD_GENERAL, "Child process %u has exited; no callback was "
               "registered", unsigned(child));
      continue;
    }
    log_info(LD_GENERAL, "Child process %u has exited; running callback.",
             unsigned(child));
    // With the flag down, the callback may clear and free its own entry, as the one in
    // process_unix_exec.cc does. The entry must therefore not be touched after the call.
    ent->running = false;
    ent->alert_fn(exit_status, ent->alert_fn_arg);
  }
}
