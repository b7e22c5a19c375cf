// The orderly end of the process: saving state and removing runtime files
// (vek_cleanup), then freeing every module (vek_free_all). Main thread.
#pragma once

// Fails libevent's pending name lookups, frees every module's global
// state, the options, the state and the lock, and shuts the subsystems
// down. POSTFORK is unused (no child process frees the parent's state).
void vek_free_all(int postfork);
// For the normal run: removes the pid, control-port, control-cookie and
// Extended-OR cookie files, records accounting and saves the state, and on
// authorities saves the shared-random state and the relay-stability file.
// Then (any command) stops the timers and calls vek_free_all(0). Needs
// installed options.
void vek_cleanup(void);
// Removes FILENAME when it exists (null: nothing); other failures warn.
void vek_remove_file(const char *filename);
