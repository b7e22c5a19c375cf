// The orderly end of the process: saving state and removing runtime files
// (vek_cleanup), then freeing every module (vek_free_all). Main thread.
#pragma once

// Frees every module's global state and shuts the subsystems down. With
// POSTFORK set, runs in a child that must not touch the parent's files.
void vek_free_all(int postfork);
// Saves what must survive, removes the runtime files, then vek_free_all(0).
void vek_cleanup(void);
