// The relay's acts on an accepted options change, called by the options
// code in this order after the new options are installed: relay (keys and
// workers), accounting, bridge statistics, (the exit resolver reset),
// bandwidth, statistics, descriptor, DoS defences, directory front page.
// Each takes the previous options (null on the first run) and the new
// ones, and returns 0, or a negative value for an irreversible failure.
// Main thread only.
#pragma once

#include <cstdint>

struct or_options_t;

// The rate the descriptor advertises and hibernation uses: the smaller of
// BandwidthRate and MaxAdvertisedBandwidth, or RelayBandwidthRate when
// that is set and smaller.
uint32_t relay_get_effective_bwrate(const or_options_t *options);
// BandwidthBurst, or RelayBandwidthBurst when that is set and smaller.
uint32_t relay_get_effective_bwburst(const or_options_t *options);

// Reloads the keys (and tells the worker threads) when the change touches
// what the keys or the workers depend on, or on becoming a v3 authority;
// on the first relay configuration starts the consensus-diff manager.
int options_act_relay(const or_options_t *old_options,
                      const or_options_t *options);
int options_act_relay_accounting(const or_options_t *old_options,
                                 const or_options_t *options);
// Starts the bridge statistics on becoming a bridge (six hours later when
// only BridgeRelay changed), forgets them when no longer one.
int options_act_bridge_stats(const or_options_t *old_options,
                             const or_options_t *options);
// A changed relayed-traffic rate or burst adjusts the global buckets.
int options_act_relay_bandwidth(const or_options_t *old_options,
                                const or_options_t *options);
// Starts the collectors switched on and stops those switched off. Sets
// *PRINT_NOTICE_OUT when one that writes a statistics file was started, so
// the caller logs options_act_relay_stats_msg once the acts are done. A
// collector that needs a GeoIP database which is not loaded is switched
// off in OPTIONS (the installed options) instead.
int options_act_relay_stats(const or_options_t *old_options,
                            const or_options_t *options,
                            bool *print_notice_out);
// Marks the descriptor dirty when what it says changed (always on the
// first run).
int options_act_relay_desc(const or_options_t *old_options,
                           const or_options_t *options);
// Starts the DoS defences of a public relay or a bridge; frees them when a
// public relay stops being one.
int options_act_relay_dos(const or_options_t *old_options,
                          const or_options_t *options);
int options_act_relay_dir(const or_options_t *old_options,
                          const or_options_t *options);

// Logs the notice that statistics will be written in 24 hours.
void options_act_relay_stats_msg(void);

// The DirPortFrontPage text of a public relay, or null. Borrowed.
const char *relay_get_dirportfrontpage(void);

// Frees the module's state (the directory front page) at exit.
void relay_config_free_all(void);
