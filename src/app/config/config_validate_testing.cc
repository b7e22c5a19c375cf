// The last stage of validation: what only a testing network may change.
#include "app/config/config.h"
#include "app/config/config_validate_internal.h"
#include "app/config/or_options_fmt.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/dirauth_config.h"
#include "feature/relay/relay_validate.h"
#include "lib/confmgt/confmgt.h"
#include "lib/log/log.h"

namespace {

// Options a public-network configuration must leave at their defaults.
constexpr const char *testing_only_options[] = {
    "TestingV3AuthInitialVotingInterval",
    "TestingV3AuthInitialVoteDelay",
    "TestingV3AuthInitialDistDelay",
    "TestingV3AuthVotingStartOffset",
    "TestingAuthDirTimeToLearnReachability",
    "TestingServerDownloadInitialDelay",
    "TestingClientDownloadInitialDelay",
    "TestingServerConsensusDownloadInitialDelay",
    "TestingClientConsensusDownloadInitialDelay",
    "TestingBridgeDownloadInitialDelay",
    "TestingBridgeBootstrapDownloadInitialDelay",
    "TestingClientMaxIntervalWithoutRequest",
    "TestingDirConnectionMaxStall",
    "TestingAuthKeyLifetime",
    "TestingLinkCertLifetime",
    "TestingSigningKeySlop",
    "TestingAuthKeySlop",
    "TestingLinkKeySlop",
    "TestingMinTimeToReportBandwidth",
};

// DirAuthority is enough by itself, but the two alternate options count only as a pair:
// AlternateDirAuthority without AlternateBridgeAuthority gives false.
bool custom_authorities(const or_options_t *options) {
  return options->DirAuthority ||
         (options->AlternateDirAuthority && options->AlternateBridgeAuthority);
}

int validate_testing_defaults(const or_options_t *options, char **msg) {
  const config_mgr_t *mgr = get_options_mgr();
  // A fresh object with the defaults filled in is the yardstick, so the defaults are not repeated
  // here. Options are looked up by name, which means the names in the list must match the option
  // names known to the manager.
  or_options_t *dflt = options_new();
  options_init(dflt);
  int r = 0;
  for (const char *name : testing_only_options) {
    if (!config_is_same(mgr, options, dflt, name)) {
      r = validation_errorf(
          msg, "%s may only be changed in testing Vek networks!", name);
      // Leaves the loop instead of returning so that the default object is still freed. Only the
      // first changed option is reported.
      break;
    }
  }
  or_options_free(dflt);
  return r;
}

// There are three cases. A testing network needs its own authorities, a configuration marked
// UsingTestNetworkDefaults_ may differ from the public defaults, and any other must keep every
// listed option at its default.
int validate_testing_network(const or_options_t *options, char **msg) {
  if (options->TestingVekNetwork) {
    if (!custom_authorities(options))
      return validation_error(
          msg,
          "TestingVekNetwork may only be configured in combination with a "
          "non-default set of DirAuthority or both of AlternateDirAuthority "
          "and AlternateBridgeAuthority configured.");
  } else if (!options->UsingTestNetworkDefaults_ &&
             validate_testing_defaults(options, msg) < 0) {
    return -1;
  }
  // Applies in all three cases, but a testing network has already proved its custom authorities
  // above, so this can fail only for the other two.
  if (!options->ClientDNSRejectInternalAddresses &&
      !custom_authorities(options))
    return validation_error(
        msg, "ClientDNSRejectInternalAddresses used for default network.");
  return 0;
}

// Values that are too low are errors, while very high ones only draw a warning. For the request
// interval, 0 fails, 1 to 3600 pass silently, and 3601 passes with a warning.
int validate_testing_ranges(const or_options_t *options, char **msg) {
  if (options->TestingClientMaxIntervalWithoutRequest < 1)
    return validation_error(
        msg, "TestingClientMaxIntervalWithoutRequest is way too low.");
  if (options->TestingClientMaxIntervalWithoutRequest > 3600)
    log_warn(LD_CONFIG,
             "TestingClientMaxIntervalWithoutRequest is insanely high.");
  // The lowest stall time accepted is 5; warnings start above 3600.
  if (options->TestingDirConnectionMaxStall < 5)
    return validation_error(msg,
                            "TestingDirConnectionMaxStall is way too low.");
  if (options->TestingDirConnectionMaxStall > 3600)
    log_warn(LD_CONFIG, "TestingDirConnectionMaxStall is insanely high.");
  // This option is not in testing_only_options, so a public-network configuration may change it
  // and this range is its only limit in this stage.
  if (options->ClientBootstrapConsensusMaxInProgressTries < 1)
    return validation_error(msg,
                            "ClientBootstrapConsensusMaxInProgressTries must "
                            "be greater than 0.");
  if (options->ClientBootstrapConsensusMaxInProgressTries > 100)
    log_warn(LD_CONFIG,
             "ClientBootstrapConsensusMaxInProgressTries is insanely high.");
  return 0;
}

// The two event options are not in testing_only_options and get their own check here. On a public
// network either one being on is an error, where the listed options are compared with defaults.
int validate_testing_events(const or_options_t *options, char **msg) {
  if (options->TestingVekNetwork) {
    log_warn(LD_CONFIG,
             "TestingVekNetwork is set. This will make your node almost "
             "unusable in the public Vek network, and is therefore only "
             "advised if you are building a testing Vek network!");
    // A testing network may turn the events on, so after the warning there is nothing more to
    // check.
    return 0;
  }
  // Test-network defaults may switch these events on without TestingVekNetwork itself being set,
  // so such a configuration is exempt, as it is in validate_testing_network.
  if (options->UsingTestNetworkDefaults_)
    return 0;
  if (options->TestingEnableConnBwEvent)
    return validation_error(msg,
                            "TestingEnableConnBwEvent may only be "
                            "changed in testing Vek networks!");
  if (options->TestingEnableCellStatsEvent)
    return validation_error(msg,
                            "TestingEnableCellStatsEvent may only be "
                            "changed in testing Vek networks!");
  return 0;
}

}  // namespace

// The network rules come first, so a public configuration that changed a listed option is told
// that it may not, before any range check can complain about the value. The relay and authority
// checks run in between, and the first failure ends the stage with the message its callee left.
int validate_stage_testing(const or_options_t *old_options,
                           or_options_t *options, char **msg) {
  if (validate_testing_network(options, msg) < 0 ||
      options_validate_relay_testing(old_options, options, msg) < 0 ||
      options_validate_dirauth_testing(old_options, options, msg) < 0 ||
      validate_testing_ranges(options, msg) < 0 ||
      validate_testing_events(options, msg) < 0)
    return -1;
  return 0;
}
