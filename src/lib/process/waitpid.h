// Exit notification for child processes: a map from process id to the
// callback waiting for that child, served by notify_pending_waitpid_callbacks
// when the daemon receives SIGCHLD (on the main loop, never inside the
// signal handler). Main thread only.
#pragma once

#include <sys/types.h>

struct waitpid_callback_t;

// status: the exit status of a normal exit, else -1.
using waitpid_callback_fn_t = void (*)(int status, void *arg);

// Registers fn(status, arg) for child pid. A previous entry for pid is
// replaced (with a warning) and left to its owner. Returns the new entry,
// owned by the caller until clear_waitpid_callback.
waitpid_callback_t *set_waitpid_callback(pid_t pid, waitpid_callback_fn_t fn,
                                         void *arg);
// Unregisters ent (if still waiting) and frees it. NULL is accepted.
void clear_waitpid_callback(waitpid_callback_t *ent);
// Reaps every exited child and runs the callbacks waiting for them.
void notify_pending_waitpid_callbacks(void);
