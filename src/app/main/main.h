// Start-up of the daemon: the road from the command line to the chosen
// command (vek_run_main, declared in feature/api/vek_api.h). Main thread.
#pragma once

#include <ctime>

// Early initialisation: reads the configuration. 0 the daemon should go on
// with the command of the options; 1 an informational command was answered
// (exit with status 0); -1 the configuration could not be read.
int vek_init(int argc, char **argv);
// The wall-clock time vek_init started at (0 before).
time_t get_time_of_process_start(void);

// The normal run up to and through the main loop: -1 when start-up fails,
// else the main loop's result.
int run_vek_main_loop(void);

// Builds the publish/subscribe dispatcher from the subsystems'
// declarations and attaches it to the main loop. Failure is fatal.
void pubsub_install(void);
// For the normal run: deferred delivery events for every channel, and
// immediate delivery for "orconn" and "ocirc". Other commands: nothing.
void pubsub_connect(void);
