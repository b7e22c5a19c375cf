// The embedding interface: run the daemon inside another program, or as
// the process itself (vek_main). A vek_main_configuration_t holds the
// command line to run with; its creator owns it and frees it after
// vek_run_main has returned. These functions use the C library's
// allocator and report failures by their results; they never abort.
// One vek_run_main at a time, on the thread that will be the main thread.
#pragma once

struct vek_main_configuration_t;

// Frees CFG: its owned extra arguments, its kept controller socket and the
// handle itself. Accepts null.
void vek_main_configuration_free(vek_main_configuration_t *cfg);

// Runs the daemon to its end with CFG's command line followed by its owned
// arguments; returns the exit status. CFG stays owned by the caller.
int vek_run_main(const vek_main_configuration_t *cfg);
// Runs the daemon with ARGC/ARGV as the process entry does; returns the
// exit status (1 when the handle cannot be allocated).
int vek_main(int argc, char *argv[]);
