// The orderly end of the process: saving state and removing runtime files
// (vek_cleanup), then freeing every module (vek_free_all). Main thread.
#pragma once

// Frees every module's global state and shuts the subsystems down. With
// POSTFORK set, runs in a child that must not touch the parent's files.
void vek_free_all(int postfork);
// For the normal run: removes the pid, port and cookie files and saves the
// state; then (any command) stops the timers and calls vek_free_all(0).
// Needs installed options.
void vek_cleanup(void);
// Removes FILENAME when it exists (null: nothing); other failures warn.
void vek_remove_file(const char *filename);
