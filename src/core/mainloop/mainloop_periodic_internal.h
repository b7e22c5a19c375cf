// The jobs of the main loop's periodic-event table, shared between the
// table and the files that define them. Each returns the seconds until its
// next run, or -1 to be asked again in a second. Main thread only.
#pragma once

#include <ctime>

struct or_options_t;

int add_entropy_callback(time_t now, const or_options_t *options);
int heartbeat_callback(time_t now, const or_options_t *options);
int reset_padding_counts_callback(time_t now, const or_options_t *options);
int second_elapsed_callback(time_t now, const or_options_t *options);
int manage_vglite_callback(time_t now, const or_options_t *options);
int retry_listeners_callback(time_t now, const or_options_t *options);
int check_expired_networkstatus_callback(time_t now,
                                         const or_options_t *options);
int fetch_networkstatus_callback(time_t now, const or_options_t *options);
int launch_descriptor_fetches_callback(time_t now,
                                       const or_options_t *options);
int rotate_x509_certificate_callback(time_t now, const or_options_t *options);
int check_network_participation_callback(time_t now,
                                         const or_options_t *options);
int clean_caches_callback(time_t now, const or_options_t *options);
int save_state_callback(time_t now, const or_options_t *options);
int write_stats_file_callback(time_t now, const or_options_t *options);
int prune_old_routers_callback(time_t now, const or_options_t *options);
int hs_service_callback(time_t now, const or_options_t *options);
int record_bridge_stats_callback(time_t now, const or_options_t *options);
int rend_cache_failure_clean_callback(time_t now,
                                      const or_options_t *options);
int clean_consdiffmgr_callback(time_t now, const or_options_t *options);
int control_per_second_events_callback(time_t now,
                                       const or_options_t *options);

// Forgets the first-run and bridge-statistics flags of the jobs, so that
// the next run of the loop starts afresh (exit).
void mainloop_periodic_jobs_reset(void);
