// The relay's acts on an accepted options change, called by the options
// code in this order after the new options are installed: relay (keys and
// workers), accounting, bridge statistics, (the exit resolver reset),
// bandwidth, statistics, descriptor, DoS defences, directory front page.
// Each takes the previous options (null on the first run) and the new
// ones, and returns 0, or a negative value for an irreversible failure.
// Main thread only.
//
// Now none of them has anything to act on: the key store, accounting,
// statistics collectors, descriptor and DoS defences are not built, so
// every act succeeds without effect. init_keys failing for a relay is
// reached through the start-up road instead (see routerkeys.h).
#pragma once

struct or_options_t;

int options_act_relay(const or_options_t *old_options,
                      const or_options_t *options);
int options_act_relay_accounting(const or_options_t *old_options,
                                 const or_options_t *options);
int options_act_bridge_stats(const or_options_t *old_options,
                             const or_options_t *options);
int options_act_relay_bandwidth(const or_options_t *old_options,
                                const or_options_t *options);
// Sets *PRINT_NOTICE_OUT when a statistics collector was started, so the
// caller logs options_act_relay_stats_msg once the acts are done. Now:
// no collector starts, and *PRINT_NOTICE_OUT is left as it was.
int options_act_relay_stats(const or_options_t *old_options,
                            const or_options_t *options,
                            bool *print_notice_out);
int options_act_relay_desc(const or_options_t *old_options,
                           const or_options_t *options);
int options_act_relay_dos(const or_options_t *old_options,
                          const or_options_t *options);
int options_act_relay_dir(const or_options_t *old_options,
                          const or_options_t *options);

// Logs the notice that statistics will be written in 24 hours.
void options_act_relay_stats_msg(void);

// Frees the module's state (the directory front page) at exit. Now: none.
void relay_config_free_all(void);
