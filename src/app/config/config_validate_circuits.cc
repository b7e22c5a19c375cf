// The third stage of validation: onion-service mode, entry guards,
// circuit timing, path bias, keepalives and bandwidth.
#include "app/config/config.h"
#include "app/config/config_validate.h"
#include "app/config/config_validate_internal.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit/circuitstats.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/relay_validate.h"
#include "lib/confmgt/unitparse.h"
#include "lib/log/log.h"

namespace {

// The limits here are in seconds, written as products for readability; MAX_MAX_CIRCUIT_DIRTINESS,
// for instance, is 30 days or 2592000.
constexpr int MAX_CIRCUITS_AVAILABLE_TIME = 24 * 60 * 60;
constexpr int MIN_CIRCUIT_BUILD_TIMEOUT = 10;
constexpr int MIN_DORMANT_CLIENT_TIMEOUT = 10 * 60;
constexpr int MIN_MAX_CIRCUIT_DIRTINESS = 10;
constexpr int MAX_MAX_CIRCUIT_DIRTINESS = 30 * 24 * 60 * 60;
constexpr int MIN_CIRCUIT_STREAM_TIMEOUT = 10;
constexpr int MIN_HEARTBEAT_PERIOD = 30 * 60;

// Public write-ups that the guard and entry-node warnings point to.
constexpr const char *GUARD_DISCOVERY_URL =
    "https://www.freehaven.net/anonbib/#hs-attack06";
constexpr const char *ENTRYNODES_HS_URL =
    "https://www.freehaven.net/anonbib/#hs-attack06";

// Checks entry-node pinning against guard use and onion services. It must run after
// options_validate_single_onion, which can turn UseEntryGuards_ off: EntryNodes combined with
// single-hop mode is then refused by the first test.
int validate_entry_nodes(const or_options_t *options, char **msg) {
  const bool has_hs = options->HiddenServiceOptions != nullptr;
  if (options->EntryNodes && !options->UseEntryGuards_)
    return validation_error(
        msg, "If EntryNodes is set, UseEntryGuards must be enabled.");
  // Only a warning, and skipped for single-hop services, which have given up location anonymity on
  // purpose.
  if (!options->EntryNodes && !options->UseEntryGuards_ && has_hs &&
      !hs_service_allow_non_anonymous_connection(options))
    log_warn(LD_CONFIG,
             "UseEntryGuards is disabled, but you have configured one or more "
             "hidden services on this Vek instance.  Your hidden services "
             "will be very easy to locate using a well-known attack -- see "
             "%s for details.",
             GUARD_DISCOVERY_URL);
  // A zero in either count skips the comparison. Equal counts pass; 3 entry guards with 2 primary
  // guards fail.
  if (options->NumPrimaryGuards && options->NumEntryGuards &&
      options->NumEntryGuards > options->NumPrimaryGuards)
    return validation_error(
        msg, "NumEntryGuards must not be greater than NumPrimaryGuards.");
  // Only a set that routerset_is_list accepts is judged by its length. With an onion service
  // configured, one entry is an error, while other lengths only draw the warning below.
  if (options->EntryNodes && routerset_is_list(options->EntryNodes) && has_hs) {
    if (routerset_len(options->EntryNodes) == 1)
      return validation_errorf(
          msg,
          "You have one single EntryNodes and at least one hidden service "
          "configured. This is bad because it's very easy to locate your "
          "entry guard which can then lead to the deanonymization of your "
          "hidden service -- for more details, see %s. For this reason, the "
          "use of one EntryNodes with an hidden service is prohibited until "
          "a better solution is found.",
          ENTRYNODES_HS_URL);
    log_warn(LD_CONFIG,
             "EntryNodes is set with multiple entries and at least one hidden "
             "service is configured. Pinning entry nodes can possibly be "
             "harmful to the service anonymity. Because of this, we "
             "recommend you either don't do that or make sure you know what "
             "you are doing. For more details, please look at %s.",
             ENTRYNODES_HS_URL);
  }
  return 0;
}

// Only logs and never changes the value. It matters just when learning is off, because then the
// configured timeout is what counts.
void check_circuit_build_timeout(const or_options_t *options) {
  if (options->LearnCircuitBuildTimeout)
    return;
  // A timeout of 1 to 9 seconds draws the warning, 10 does not. Zero means unset and is handled in
  // the next branch.
  if (options->CircuitBuildTimeout > 0 &&
      options->CircuitBuildTimeout < MIN_CIRCUIT_BUILD_TIMEOUT) {
    log_warn(LD_CONFIG,
             "CircuitBuildTimeout is shorter (%d seconds) than the "
             "recommended minimum (%d seconds), and LearnCircuitBuildTimeout "
             "is disabled.  If vek isn't working, raise this value or enable "
             "LearnCircuitBuildTimeout.",
             options->CircuitBuildTimeout, MIN_CIRCUIT_BUILD_TIMEOUT);
  } else if (options->CircuitBuildTimeout == 0) {
    // If circuit_build_times_disabled_ says the learning is disabled, the message is lowered to
    // info level; otherwise the user sees it as a notice.
    const int severity =
        circuit_build_times_disabled_(options, 1) ? LOG_INFO : LOG_NOTICE;
    log_fn(severity, LD_CONFIG,
           "You disabled LearnCircuitBuildTimeout, but didn't specify a "
           "CircuitBuildTimeout. I'll pick a plausible default.");
  }
}

int validate_path_bias_rates(const or_options_t *options, char **msg) {
  struct rate_t {
    double value;
    const char *message;
  };
  // Pairs each rate with its own message so that one loop can check them all; the first rate above
  // the limit decides the text.
  const rate_t rates[] = {
      {options->PathBiasNoticeRate,
       "PathBiasNoticeRate is too high. It must be between 0 and 1.0"},
      {options->PathBiasWarnRate,
       "PathBiasWarnRate is too high. It must be between 0 and 1.0"},
      {options->PathBiasExtremeRate,
       "PathBiasExtremeRate is too high. It must be between 0 and 1.0"},
      {options->PathBiasNoticeUseRate,
       "PathBiasNoticeUseRate is too high. It must be between 0 and 1.0"},
      {options->PathBiasExtremeUseRate,
       "PathBiasExtremeUseRate is too high. It must be between 0 and 1.0"},
  };
  for (const rate_t &r : rates) {
    // A rate of exactly 1.0 passes and 1.01 is refused.
    if (r.value > 1.0)
      return validation_error(msg, r.message);
  }
  return 0;
}

// Out-of-range durations are corrected in the object with a warning instead of failing validation,
// so a configuration holding them still loads.
void clamp_timeouts(or_options_t *options) {
  if (options->MaxCircuitDirtiness < MIN_MAX_CIRCUIT_DIRTINESS) {
    log_warn(LD_CONFIG,
             "MaxCircuitDirtiness option is too short; raising to %d "
             "seconds.",
             MIN_MAX_CIRCUIT_DIRTINESS);
    options->MaxCircuitDirtiness = MIN_MAX_CIRCUIT_DIRTINESS;
  }
  // 2592000 seconds is the ceiling, which the message shows as 2592000 / 86400 = 30 days.
  if (options->MaxCircuitDirtiness > MAX_MAX_CIRCUIT_DIRTINESS) {
    log_warn(LD_CONFIG,
             "MaxCircuitDirtiness option is too high; setting to %d days.",
             MAX_MAX_CIRCUIT_DIRTINESS / 86400);
    options->MaxCircuitDirtiness = MAX_MAX_CIRCUIT_DIRTINESS;
  }
  // Zero is left alone as a value with its own meaning; 1 to 9 become 10.
  if (options->CircuitStreamTimeout &&
      options->CircuitStreamTimeout < MIN_CIRCUIT_STREAM_TIMEOUT) {
    log_warn(LD_CONFIG,
             "CircuitStreamTimeout option is too short; raising to %d "
             "seconds.",
             MIN_CIRCUIT_STREAM_TIMEOUT);
    options->CircuitStreamTimeout = MIN_CIRCUIT_STREAM_TIMEOUT;
  }
  // Zero is again left alone, and a testing network may use shorter periods. Otherwise 600
  // seconds, for example, becomes 1800.
  if (options->HeartbeatPeriod &&
      options->HeartbeatPeriod < MIN_HEARTBEAT_PERIOD &&
      !options->TestingVekNetwork) {
    log_warn(LD_CONFIG,
             "HeartbeatPeriod option is too short; raising to %d seconds.",
             MIN_HEARTBEAT_PERIOD);
    options->HeartbeatPeriod = MIN_HEARTBEAT_PERIOD;
  }
}

int validate_bandwidth(const or_options_t *old_options, or_options_t *options,
                       char **msg) {
  // Each value is checked on its own before the two are compared. The relay check also comes
  // first, since validators may normalise the object and the comparison should see the final
  // values.
  if (config_ensure_bandwidth_cap(&options->BandwidthRate, "BandwidthRate",
                                  msg) < 0 ||
      config_ensure_bandwidth_cap(&options->BandwidthBurst, "BandwidthBurst",
                                  msg) < 0 ||
      options_validate_relay_bandwidth(old_options, options, msg) < 0)
    return -1;
  // Equal rate and burst pass; only a burst below the rate is refused.
  if (options->BandwidthRate > options->BandwidthBurst)
    return validation_error(
        msg, "BandwidthBurst must be at least equal to BandwidthRate.");
  return 0;
}

}  // namespace

// Runs the checks in a fixed order and returns at the first error. Warnings and clamps along the
// way do not stop it, so an object that fails late may already have been changed.
int validate_stage_circuits(const or_options_t *old_options,
                            or_options_t *options, char **msg) {
  // The single-onion check has to come before validate_entry_nodes, which reads the
  // UseEntryGuards_ value it may switch off.
  if (options_validate_publish_server(old_options, options, msg) < 0 ||
      options_validate_relay_padding(old_options, options, msg) < 0 ||
      options_validate_single_onion(options, msg) < 0)
    return -1;
  // Exactly 86400 seconds is accepted; 86401 is refused, not clamped.
  if (options->CircuitsAvailableTimeout > MAX_CIRCUITS_AVAILABLE_TIME)
    return validation_error(
        msg, "CircuitsAvailableTimeout is too large. Max is 24 hours.");
  if (validate_entry_nodes(options, msg) < 0)
    return -1;
  // This mode is legal, so it is only announced loudly; the consistency of its switches was
  // checked by options_validate_single_onion above.
  if (hs_service_non_anonymous_mode_enabled(options))
    log_warn(LD_CONFIG,
             "HiddenServiceNonAnonymousMode is set. Every hidden service on "
             "this vek instance is NON-ANONYMOUS. If the "
             "HiddenServiceNonAnonymousMode option is changed, Vek will "
             "refuse to launch hidden services from the same directories, to "
             "protect your anonymity against config errors. This setting is "
             "for experimental use only.");
  check_circuit_build_timeout(options);
  // Unlike the clamped timeouts, a value under 600 seconds is an error, except on a testing
  // network.
  if (options->DormantClientTimeout < MIN_DORMANT_CLIENT_TIMEOUT &&
      !options->TestingVekNetwork)
    return validation_error(
        msg,
        "DormantClientTimeout is too low. It must be at least 10 "
        "minutes.");
  if (validate_path_bias_rates(options, msg) < 0)
    return -1;
  clamp_timeouts(options);
  // Zero is refused as well, so this option cannot use 0 to mean off.
  if (options->KeepalivePeriod < 1)
    return validation_error(msg, "KeepalivePeriod option must be positive.");
  if (validate_bandwidth(old_options, options, msg) < 0 ||
      options_validate_relay_accounting(old_options, options, msg) < 0 ||
      options_validate_relay_mode(old_options, options, msg) < 0)
    return -1;
  return 0;
}
