// The jobs of the main loop's periodic events (the once-a-second
// housekeeping and the dormancy check live beside the code they drive).
#include <limits>

#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "app/config/or_state_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_periodic_internal.h"
#include "core/mainloop/periodic.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/dircache/consdiffmgr.h"
#include "feature/dirclient/dirclient_modes.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routermode.h"
#include "feature/relay/status.h"
#include "feature/stats/connstats.h"
#include "feature/stats/geoip_stats.h"
#include "feature/stats/rephist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

constexpr int ONE_HOUR = 3600;
constexpr int ONE_DAY = 86400;
constexpr time_t TIME_MAX = std::numeric_limits<time_t>::max();

// The heartbeat and the certificate rotation do nothing on their first run:
// the process has only just started.
bool heartbeat_first_run = true;
bool rotate_first_run = true;
// Whether the bridge statistics were started since bridge mode began.
bool should_init_bridge_stats = true;

// Lowers *NEXT to WHEN when WHEN is a real time (not 0) before it.
void take_earlier(time_t *next, time_t when) {
  // A WHEN of 0 leaves the planned time alone; with *next at now + 3600, a WHEN of now + 900
  // brings it down to now + 900.
  if (when && when < *next)
    *next = when;
}

}  // namespace

// Puts the flags back to their initial values, so that the heartbeat, rotation and bridge
// statistics jobs treat their next run as a first one again.
void mainloop_periodic_jobs_reset(void) {
  heartbeat_first_run = true;
  rotate_first_run = true;
  should_init_bridge_stats = true;
}

int add_entropy_callback(time_t, const or_options_t *) {
  if (crypto_seed_rng() < 0) {
    log_warn(LD_GENERAL,
             "Tried to re-seed RNG, but failed. We already seeded once, "
             "though, so we won't exit here.");
  }
  // The next attempt comes after an hour whether or not this one succeeded.
  return ONE_HOUR;
}

int heartbeat_callback(time_t now, const or_options_t *options) {
  // With a period of 0 the -1 has the job asked again in a second, so a period set later takes
  // effect without a restart. The first-run flag is not touched here, so the heartbeat still skips
  // its first run then.
  if (options->HeartbeatPeriod == 0)
    return -1;
  if (heartbeat_first_run) {
    heartbeat_first_run = false;
    return options->HeartbeatPeriod;
  }
  // A result other than 0 makes the next attempt come after 1800 seconds, whatever the configured
  // period is.
  if (log_heartbeat(now) == 0)
    return options->HeartbeatPeriod;
  return 30 * 60;
}

int reset_padding_counts_callback(time_t now, const or_options_t *options) {
  // The counts must be prepared before the reset below wipes them. The reset also happens with
  // PaddingStatistics off, so counts do not pile up from day to day until the option is turned on.
  if (options->PaddingStatistics)
    rep_hist_prep_published_padding_counts(now);
  rep_hist_reset_padding_counts();
  return ONE_DAY;
}

int manage_vglite_callback(time_t, const or_options_t *) {
  maintain_layer2_guards();
  return 15 * 60;
}

int retry_listeners_callback(time_t, const or_options_t *) {
  // With -1 the job is asked again a second later, instead of waiting out the full minute between
  // two retries.
  if (net_is_disabled())
    return -1;
  retry_all_listeners(nullptr, 0);
  return 60;
}

int check_expired_networkstatus_callback(time_t now, const or_options_t *) {
  const networkstatus_t *ns = networkstatus_get_latest_consensus();
  // Acts only while an outdated consensus still counts as enough directory information. With no
  // consensus, or once the information no longer counts as enough, there is no change to announce.
  if (ns && !networkstatus_consensus_reasonably_live(ns, now) &&
      router_have_minimum_dir_info())
    router_dir_info_changed();
  return 2 * 60;
}

int fetch_networkstatus_callback(time_t now, const or_options_t *options) {
  if (should_delay_dir_fetches(options, nullptr))
    return -1;
  update_networkstatus_downloads(now);
  // Evaluated after the downloads were updated. A bootstrapping process that does not fetch from
  // the authorities comes back every second, as does one on a testing network; otherwise a minute
  // is enough.
  const bool bootstrapping_from_caches =
      networkstatus_consensus_is_bootstrapping(now) &&
      !dirclient_fetches_from_authorities(options);
  if (options->TestingVekNetwork || bootstrapping_from_caches)
    return 1;
  return 60;
}

int launch_descriptor_fetches_callback(time_t now,
                                       const or_options_t *options) {
  if (should_delay_dir_fetches(options, nullptr))
    return -1;
  update_all_descriptor_downloads(now);
  update_extrainfo_downloads(now);
  // Until there is enough directory information to work with, the next round comes after 10
  // seconds instead of 60.
  return router_have_minimum_dir_info() ? 60 : 10;
}

int rotate_x509_certificate_callback(time_t now,
                                     const or_options_t *options) {
  constexpr int ROTATION_INTERVAL = 2 * ONE_HOUR;
  // The first run only starts the clock, so the first rotation happens 7200 seconds after it.
  if (rotate_first_run) {
    rotate_first_run = false;
    return ROTATION_INTERVAL;
  }
  log_info(LD_GENERAL, "Rotating tls context.");
  if (router_initialize_tls_context() < 0) {
    log_err(LD_BUG, "Error reinitializing TLS context");
    vek_assert_unreached();
  }
  // This certificate is made for the TLS context created just above, so the order matters: made
  // earlier, it would belong to the context being replaced. A failure of either step ends the
  // process rather than leaving the two mismatched.
  if (generate_ed_link_cert(options, now, true) < 0) {
    log_err(LD_GENERAL,
            "Unable to update Ed25519->TLS link certificate for new TLS "
            "context.");
    vek_assert_unreached();
  }
  return ROTATION_INTERVAL;
}

int clean_caches_callback(time_t now, const or_options_t *options) {
  // The history takes a cutoff time, not an age: with a RephistTrackTime of 86400, the cutoff is
  // one day before now.
  rep_history_clean(now - options->RephistTrackTime);
  hs_cache_clean_as_client(now);
  hs_cache_clean_as_dir(now);
  microdesc_cache_rebuild(nullptr, 0);
  return 30 * 60;
}

int save_state_callback(time_t now, const or_options_t *) {
  // The state is loaded before the loop starts; without one there is
  // nothing to save.
  if (!or_state_loaded())
    return ONE_DAY;
  or_state_save(now);
  // Read after the save, so that the delay follows the plan as the save left it.
  const time_t next_write = get_or_state()->next_write;
  // Without this case safe_timer_diff would cut the distance to TIME_MAX down to 30 days; the job
  // looks again after one day instead.
  if (next_write == TIME_MAX)
    return ONE_DAY;
  return safe_timer_diff(now, next_write);
}

int write_stats_file_callback(time_t now, const or_options_t *options) {
  // The job starts from an hour ahead and each enabled writer can only bring that nearer. If two
  // writers answer now + 5000 and now + 1200, the result is 1200 seconds. The hourly limit also
  // means that a statistic switched on later is noticed within the hour.
  time_t next = now + ONE_HOUR;
  if (options->CellStatistics)
    take_earlier(&next, rep_hist_buffer_stats_write(now));
  if (options->DirReqStatistics_)
    take_earlier(&next, geoip_dirreq_stats_write(now));
  if (options->EntryStatistics)
    take_earlier(&next, geoip_entry_stats_write(now));
  if (options->HiddenServiceStatistics_) {
    // Called once for each value of the flag, and both answers compete for the next run.
    take_earlier(&next, rep_hist_hs_stats_write(now, false));
    take_earlier(&next, rep_hist_hs_stats_write(now, true));
  }
  if (options->ExitPortStatistics)
    take_earlier(&next, rep_hist_exit_stats_write(now));
  if (options->ConnDirectionStatistics)
    take_earlier(&next, conn_stats_save(now));
  if (options->BridgeAuthoritativeDir)
    take_earlier(&next, rep_hist_desc_stats_write(now));
  return safe_timer_diff(now, next);
}

int prune_old_routers_callback(time_t, const or_options_t *) {
  // A disabled network skips this round but still returns the full hour, not -1, so pruning
  // resumes at the next hourly run.
  if (!net_is_disabled()) {
    log_debug(LD_GENERAL, "Pruning routerlist...");
    routerlist_remove_old_routers();
  }
  return ONE_HOUR;
}

int hs_service_callback(time_t now, const or_options_t *) {
  // Services publish and build nothing before the client can reach the
  // network with a usable consensus.
  if (have_completed_a_circuit() && !net_is_disabled() &&
      networkstatus_get_reasonably_live_consensus(now,
                                                  usable_consensus_flavor()))
    hs_service_run_scheduled_events(now);
  // Returned whether or not the services ran, so they are tried within about a second of the
  // conditions becoming true.
  return 1;
}

int record_bridge_stats_callback(time_t now, const or_options_t *options) {
  if (!should_record_bridge_info(options)) {
    // Bridge mode turned on again starts the statistics afresh.
    should_init_bridge_stats = true;
    return -1;
  }
  // The first run after bridge mode begins only starts the measurement and waits a day. Later runs
  // write and then follow the time the writer returns, or come back in one second if that time has
  // already passed.
  if (should_init_bridge_stats) {
    geoip_bridge_stats_init(now);
    should_init_bridge_stats = false;
    return ONE_DAY;
  }
  return safe_timer_diff(now, geoip_bridge_stats_write(now));
}

int rend_cache_failure_clean_callback(time_t now, const or_options_t *) {
  hs_cache_client_intro_state_clean(now);
  return 30;
}

int clean_consdiffmgr_callback(time_t, const or_options_t *options) {
  // The mode is checked on every run, so a change of options takes effect within ten minutes.
  if (dir_server_mode(options))
    consdiffmgr_cleanup();
  return 10 * 60;
}

int control_per_second_events_callback(time_t, const or_options_t *) {
  control_per_second_events();
  return 1;
}
