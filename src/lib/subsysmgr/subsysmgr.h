// The subsystem manager: walks one table of subsystem rows (lib/subsys) in
// level order to initialise the subsystems, let them register their
// publish/subscribe messages and run their fork and thread hooks, and in
// reverse order to shut them down. It keeps one status record per row.
//
// The process entry installs the daemon's table (subsystem_list in
// app/main) before the first walk; tests install tables of their own. The
// first walk checks the table (rows in non-decreasing level order, levels
// within -100..100); a bad table, a failing initialize or a failing
// add_pubsub hook ends the process through the raw assertion, since
// logging may not exist yet. Main thread only, except that
// subsystems_thread_cleanup runs on the ending thread.
#pragma once

#include "lib/subsys/subsys.h"

struct config_mgr_t;
struct pubsub_builder_t;

// Installs TABLE, an array of N_ROWS row pointers that must outlive every
// later call, and forgets the status of the previous table.
void subsystems_set_table(const subsys_fns_t *const *table, unsigned n_rows);

// Initialise every supported row up to level 100 / up to TARGET_LEVEL, in
// table order, skipping rows already initialised. Return 0.
int subsystems_init(void);
int subsystems_init_upto(int target_level);

// Give every initialised supported row with an add_pubsub hook (up to
// TARGET_LEVEL) a connector on BUILDER. Return 0.
int subsystems_add_pubsub(pubsub_builder_t *builder);
int subsystems_add_pubsub_upto(pubsub_builder_t *builder, int target_level);

// Shut down every initialised supported row, last row first / stopping at
// the first row whose level is at most TARGET_LEVEL.
void subsystems_shutdown(void);
void subsystems_shutdown_downto(int target_level);

// Fork and thread hooks of every initialised supported row: prefork and
// thread_cleanup last row first, postfork first row first.
void subsystems_prefork(void);
void subsystems_postfork(void);
void subsystems_thread_cleanup(void);

// Register every row's options (state) format with MGR, rows in table
// order, supported or not, and remember the index each format gets; that
// index selects the row's block inside every object of MGR. A null MGR is
// fatal. Return 0.
int subsystems_register_options_formats(config_mgr_t *mgr);
int subsystems_register_state_formats(config_mgr_t *mgr);

// Hand each registered row its block of OPTIONS (STATE, an object of MGR)
// through set_options (set_state). The first failure is logged and stops
// the walk: -1; else 0.
int subsystems_set_options(const config_mgr_t *mgr, void *options);
int subsystems_set_state(const config_mgr_t *mgr, void *state);
// Let every registered row write its live values into its block of STATE;
// each failure is logged, and the result is -1 when any failed, else 0.
int subsystems_flush_state(const config_mgr_t *mgr, void *state);

// Prints every row of the table on standard output, supported or not:
// level, name and location.
void subsystems_dump_list(void);
