// The relay's acts on an accepted options change.
#include "feature/relay/relay_config.h"

#include <sys/socket.h>

#include <ctime>

#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/cpuworker.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channel/connection_or.h"
#include "core/or/dos/dos.h"
#include "feature/dirauth/authmode.h"
#include "feature/dircache/consdiffmgr.h"
#include "feature/hibernate/hibernate.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "feature/stats/connstats.h"
#include "feature/stats/geoip_stats.h"
#include "feature/stats/rephist.h"
#include "lib/geoip/geoip.h"
#include "lib/encoding/confline.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

// A relay turned bridge starts its bridge statistics this much later.
constexpr time_t kBridgeStatsDelay = 6 * 3600;

// Owned here and lent out by relay_get_dirportfrontpage; options_act_relay_dir replaces it.
char *dirportfrontpage = nullptr;
// Set at the first relay configuration and kept when relay mode is later turned off, so turning it
// on again does not start the manager twice.
bool consdiffmgr_started = false;

// True when the change from OLD to NEW needs the worker threads to rebuild
// their keys (and the keys to be reloaded).
bool transition_affects_workers(const or_options_t *old,
                                const or_options_t *o) {
  // OLD must not be null; options_act_relay tests that first. The last three lines compare the
  // computed modes, so a change of mode counts whichever option caused it.
  return strcmp_opt(old->DataDirectory_, o->DataDirectory_) ||
         old->NumCPUs != o->NumCPUs ||
         !config_lines_eq(old->ORPort_lines, o->ORPort_lines) ||
         old->ServerDNSSearchDomains != o->ServerDNSSearchDomains ||
         old->SafeLogging_ != o->SafeLogging_ ||
         old->ClientOnly != o->ClientOnly ||
         old->LogMessageDomains != o->LogMessageDomains ||
         !config_lines_eq(old->Log, o->Log) ||
         server_mode(old) != server_mode(o) ||
         public_server_mode(old) != public_server_mode(o) ||
         dir_server_mode(old) != dir_server_mode(o);
}

// True when the change from OLD to NEW changes what the descriptor says.
bool transition_affects_descriptor(const or_options_t *old,
                                   const or_options_t *o) {
  // An option that feeds the descriptor but is absent from this list would not mark it dirty when
  // changed. The bandwidths are compared by effective value: lowering BandwidthRate from 10 MB to
  // 8 MB while RelayBandwidthRate stays at 5 MB leaves 5 MB on both sides, so it alone does not
  // count as a change.
  return strcmp_opt(old->DataDirectory_, o->DataDirectory_) ||
         strcmp_opt(old->Nickname, o->Nickname) ||
         !config_lines_eq(old->Address, o->Address) ||
         !config_lines_eq(old->ExitPolicy, o->ExitPolicy) ||
         old->ExitRelay != o->ExitRelay ||
         old->ExitPolicyRejectPrivate != o->ExitPolicyRejectPrivate ||
         old->ExitPolicyRejectLocalInterfaces !=
             o->ExitPolicyRejectLocalInterfaces ||
         old->IPv6Exit != o->IPv6Exit ||
         !config_lines_eq(old->ORPort_lines, o->ORPort_lines) ||
         !config_lines_eq(old->DirPort_lines, o->DirPort_lines) ||
         old->ClientOnly != o->ClientOnly ||
         old->DisableNetwork != o->DisableNetwork ||
         old->publish_dirinfo_kinds != o->publish_dirinfo_kinds ||
         strcmp_opt(old->ContactInfo, o->ContactInfo) ||
         strcmp_opt(old->BridgeDistribution, o->BridgeDistribution) ||
         !config_lines_eq(old->MyFamily_, o->MyFamily_) ||
         !config_lines_eq(old->FamilyId, o->FamilyId) ||
         strcmp_opt(old->AccountingStart, o->AccountingStart) ||
         old->AccountingMax != o->AccountingMax ||
         old->AccountingRule_ != o->AccountingRule_ ||
         old->DirCache != o->DirCache ||
         old->AssumeReachable != o->AssumeReachable ||
         relay_get_effective_bwrate(old) != relay_get_effective_bwrate(o) ||
         relay_get_effective_bwburst(old) != relay_get_effective_bwburst(o) ||
         public_server_mode(old) != public_server_mode(o);
}

}  // namespace

uint32_t relay_get_effective_bwrate(const or_options_t *options) {
  // Worked out in 64 bits and narrowed only after the caps are applied. With a BandwidthRate of
  // 1000, a MaxAdvertisedBandwidth of 800 and a RelayBandwidthRate of 500 the result is 500.
  uint64_t bw = options->BandwidthRate;
  if (bw > options->MaxAdvertisedBandwidth)
    bw = options->MaxAdvertisedBandwidth;
  // Zero means the option is not set; taken as a cap, it would advertise no bandwidth at all. In
  // the example above the result would then be 800.
  if (options->RelayBandwidthRate > 0 && bw > options->RelayBandwidthRate)
    bw = options->RelayBandwidthRate;
  // Validation caps every rate at 2^31 - 1.
  return uint32_t(bw);
}

uint32_t relay_get_effective_bwburst(const or_options_t *options) {
  // Unlike the rate, the burst is not limited by MaxAdvertisedBandwidth.
  uint64_t bw = options->BandwidthBurst;
  if (options->RelayBandwidthBurst > 0 && bw > options->RelayBandwidthBurst)
    bw = options->RelayBandwidthBurst;
  return uint32_t(bw);
}

int options_act_relay(const or_options_t *old_options,
                      const or_options_t *options) {
  // False on the first run, when there is nothing to compare with; the workers are then not
  // rotated, and keys are loaded here only for a v3 authority.
  const bool affects_workers =
      old_options && transition_affects_workers(old_options, options);
  // True on the first run of an authority and on a switch to that role, but not while the role
  // merely continues.
  const bool became_authority =
      authdir_mode_v3(options) &&
      (!old_options || !authdir_mode_v3(old_options));
  // Keys are loaded before the workers are told to rotate, so that they do not pick up the old
  // ones; a failure returns before any worker is touched.
  if ((affects_workers || became_authority) && init_keys() < 0) {
    log_warn(LD_BUG, "Error initializing keys; exiting");
    return -1;
  }
  if (server_mode(options) && !consdiffmgr_started) {
    consdiffmgr_started = true;
    consdiffmgr_configure();
    consdiffmgr_validate();
  }
  if (affects_workers) {
    log_info(LD_GENERAL, "Worker-related options changed. Rotating workers.");
    // OLD_OPTIONS cannot be null here, because affects_workers is true only when it was given. The
    // address is looked at again only when relay mode has just come on.
    if (server_mode(options) && !server_mode(old_options))
      ip_address_changed(0);
    cpuworkers_rotate_keyinfo();
  }
  return 0;
}

// The previous options are ignored, so this runs in full at each change, whether or not an
// accounting option was touched.
int options_act_relay_accounting(const or_options_t *,
                                 const or_options_t *options) {
  if (accounting_parse_options(options, 0) < 0) {
    log_warn(LD_BUG, "Error in previously validated accounting options");
    return -1;
  }
  if (accounting_is_enabled(options))
    configure_accounting(time(nullptr));
  return 0;
}

int options_act_bridge_stats(const or_options_t *old_options,
                             const or_options_t *options) {
  // A first run counts as not having been a bridge: a bridge starts its statistics then, and
  // another relay has nothing to stop.
  const bool was_bridge = old_options && old_options->BridgeRelay;
  if (was_bridge == bool(options->BridgeRelay))
    return 0;
  if (options->BridgeRelay) {
    // A relay turned bridge waits before counting, so that its users as a
    // relay are not counted as bridge users.
    const bool same_orports =
        old_options &&
        config_lines_eq(old_options->ORPort_lines, options->ORPort_lines);
    const time_t now = time(nullptr);
    // With the same ORPort lines, clients that used the relay may still connect to the old
    // address, hence now + 21600 seconds. On a first run or with changed ORPort lines counting
    // starts at once.
    geoip_bridge_stats_init(same_orports ? now + kBridgeStatsDelay : now);
    log_info(LD_CONFIG,
             "We are acting as a bridge now.  Starting new GeoIP stats "
             "interval%s.",
             same_orports ? " in 6 hours from now" : "");
  } else {
    geoip_bridge_stats_term();
    log_info(LD_GENERAL,
             "We are no longer acting as a bridge.  Forgetting GeoIP stats.");
  }
  return 0;
}

int options_act_relay_bandwidth(const or_options_t *old_options,
                                const or_options_t *options) {
  // Without previous options there is no changed limit to carry over to existing buckets.
  if (!old_options)
    return 0;
  // These limits apply to single connections, so the whole connection array is passed for
  // updating; the relay-wide limits below have buckets of their own.
  if (old_options->PerConnBWRate != options->PerConnBWRate ||
      old_options->PerConnBWBurst != options->PerConnBWBurst)
    connection_or_update_token_buckets(get_connection_array(), options);
  if (old_options->RelayBandwidthRate != options->RelayBandwidthRate ||
      old_options->RelayBandwidthBurst != options->RelayBandwidthBurst)
    connection_bucket_adjust(options);
  return 0;
}

int options_act_relay_stats(const or_options_t *old_options,
                            const or_options_t *options,
                            bool *print_notice_out) {
  // The installed options: a collector that cannot run is switched off in
  // them, so that it is not started again at every change.
  or_options_t *o = const_cast<or_options_t *>(options);
  const or_options_t none{};
  // On the first run the empty set serves as the previous options, so the comparisons below need
  // no null test and a collector that is switched on counts as newly so.
  const or_options_t *old = old_options ? old_options : &none;
  const time_t now = time(nullptr);
  // Each collector starts only on the change from off to on; starting it at each options change
  // would begin its interval anew.
  if (o->CellStatistics && !old->CellStatistics) {
    rep_hist_buffer_stats_init(now);
    *print_notice_out = true;
  }
  if (o->DirReqStatistics_ && !old->DirReqStatistics_) {
    // Directory request statistics need the IPv4 database, whereas entry statistics further down
    // accept one for either family.
    if (geoip_is_loaded(AF_INET)) {
      geoip_dirreq_stats_init(now);
      *print_notice_out = true;
    } else {
      o->DirReqStatistics_ = 0;
      // Without an ORPort the collector is switched off silently.
      if (o->ORPort_set)
        log_notice(LD_CONFIG,
                   "Configured to measure directory request statistics, but "
                   "no GeoIP database found. Please specify a GeoIP database "
                   "using the GeoIPFile option.");
    }
  }
  // When bridge information is recorded, entry statistics are not started, but the option stays
  // set.
  if (o->EntryStatistics && !old->EntryStatistics &&
      !should_record_bridge_info(o)) {
    if (geoip_is_loaded(AF_INET) || geoip_is_loaded(AF_INET6)) {
      geoip_entry_stats_init(now);
      *print_notice_out = true;
    } else {
      o->EntryStatistics = 0;
      log_notice(LD_CONFIG,
                 "Configured to measure entry node statistics, but no GeoIP "
                 "database found. Please specify a GeoIP database using the "
                 "GeoIPFile option.");
    }
  }
  if (o->ExitPortStatistics && !old->ExitPortStatistics) {
    rep_hist_exit_stats_init(now);
    *print_notice_out = true;
  }
  if (o->ConnDirectionStatistics && !old->ConnDirectionStatistics)
    conn_stats_init(now);
  if (o->HiddenServiceStatistics_ && !old->HiddenServiceStatistics_) {
    log_info(LD_CONFIG, "Configured to measure hidden service statistics.");
    rep_hist_hs_stats_init(now);
  }
  // The stops look at the options as adjusted above. A collector just switched off for want of a
  // GeoIP database was also off in the old options, so it is not terminated without having been
  // started.
  if (old->CellStatistics && !o->CellStatistics)
    rep_hist_buffer_stats_term();
  if (old->DirReqStatistics_ && !o->DirReqStatistics_)
    geoip_dirreq_stats_term();
  if (old->EntryStatistics && !o->EntryStatistics)
    geoip_entry_stats_term();
  if (old->HiddenServiceStatistics_ && !o->HiddenServiceStatistics_)
    rep_hist_hs_stats_term();
  if (old->ExitPortStatistics && !o->ExitPortStatistics)
    rep_hist_exit_stats_term();
  if (old->ConnDirectionStatistics && !o->ConnDirectionStatistics)
    conn_stats_terminate();
  return 0;
}

int options_act_relay_desc(const or_options_t *old_options,
                           const or_options_t *options) {
  // The null test has to come first, since the comparison reads the old options.
  if (!old_options || transition_affects_descriptor(old_options, options))
    mark_my_descriptor_dirty("config change");
  return 0;
}

int options_act_relay_dos(const or_options_t *old_options,
                          const or_options_t *options) {
  // A public relay calls this at each options change, not only on becoming one, and returns before
  // the code that frees the defences.
  if (public_server_mode(options)) {
    dos_init();
    return 0;
  }
  // Must precede the bridge setup: when a public relay turns into a bridge, freeing afterwards
  // would discard what dos_bridge_init had just prepared.
  if (old_options && public_server_mode(old_options))
    dos_free_all();
  // Public relays have returned above, so what is left in server mode here is a relay that is not
  // public.
  if (server_mode(options))
    dos_bridge_init();
  return 0;
}

int options_act_relay_dir(const or_options_t *, const or_options_t *options) {
  if (!public_server_mode(options))
    return 0;
  // On a public relay the text is read again at each options change, so an edited file takes
  // effect even when the option stays the same. Pointers obtained earlier from
  // relay_get_dirportfrontpage end here.
  vek_free(dirportfrontpage);
  if (options->DirPortFrontPage) {
    // A file that cannot be read leaves the page null; that is only warned about, and the options
    // change still succeeds.
    dirportfrontpage = read_file_to_str(options->DirPortFrontPage, 0, nullptr);
    if (!dirportfrontpage)
      log_warn(LD_CONFIG,
               "DirPortFrontPage file '%s' not found. Continuing anyway.",
               options->DirPortFrontPage);
  }
  return 0;
}

// The text lasts until the next options change or relay_config_free_all; a caller that needs it
// longer must copy it.
const char *relay_get_dirportfrontpage(void) { return dirportfrontpage; }

void options_act_relay_stats_msg(void) {
  log_notice(LD_CONFIG,
             "Configured to measure statistics. Look for the *-stats files "
             "that will first be written to the data directory in 24 hours "
             "from now.");
}

void relay_config_free_all(void) {
  vek_free(dirportfrontpage);
  // Cleared so that a later relay configuration in the same process sets up the consensus-diff
  // manager again.
  consdiffmgr_started = false;
}
