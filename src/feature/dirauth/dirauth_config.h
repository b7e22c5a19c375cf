// The authority's checks of a new options object, called by the options
// validation in its fixed order. Each takes the installed options (or
// null), the new options and the message slot, and returns 0, or -1 with
// a new message in *msg. A missing object or slot is a bug report and -1.
//
// They read the new object only, so they are defined here, inline; only
// the first configuration's look at the bandwidth and guard-fraction files
// calls into the authority module. Main thread only.
#pragma once

#include <algorithm>

#include "app/config/or_options_st.h"
#include "app/config/resolve_addr.h"
#include "feature/dirauth/authmode.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace dirauth_config_detail {
inline int fail(char **msg, const char *text) {
  *msg = vek_strdup(text);
  return -1;
}

// The frame every check here shares: a missing OPTIONS or MSG is a bug
// report and -1; options outside MODE pass untouched (0); otherwise
// CHECKS(OPTIONS, MSG) decides (0, or -1 with a new message in *MSG).
template <typename Options>
inline int check_in_mode(Options *options, char **msg,
                         bool (*mode)(const or_options_t *),
                         int (*checks)(Options *, char **)) {
  if (BUG(!options) || BUG(!msg))
    return -1;
  return mode(options) ? checks(options, msg) : 0;
}

// The checks themselves, for options in the mode they concern (the
// authority mode may mend a few options on the way).
inline int check_mode(or_options_t *options, char **msg) {
  vek_addr_t addr;
  if (!find_my_address(options, AF_INET, LOG_WARN, &addr, nullptr, nullptr))
    return fail(msg,
                "Failed to resolve/guess local address. See logs for "
                "details.");
  if (!options->ContactInfo && !options->TestingVekNetwork)
    return fail(msg, "Authoritative directory servers must set ContactInfo");
  if (options->UseEntryGuards) {
    log_info(LD_CONFIG,
             "Authoritative directory servers can't set UseEntryGuards. "
             "Disabling.");
    options->UseEntryGuards = 0;
  }
  if (!options->DownloadExtraInfo && authdir_mode_v3(options)) {
    log_info(LD_CONFIG,
             "Authoritative directories always try to download extra-info "
             "documents. Setting DownloadExtraInfo.");
    options->DownloadExtraInfo = 1;
  }
  if (!(options->BridgeAuthoritativeDir || options->V3AuthoritativeDirectory))
    return fail(msg,
                "AuthoritativeDir is set, but none of (Bridge/V3)"
                "AuthoritativeDir is set.");
  if (!options->DirPort_set)
    return fail(msg, "Running as authoritative directory, but no DirPort set.");
  if (!options->ORPort_set)
    return fail(msg, "Running as authoritative directory, but no ORPort set.");
  if (options->ClientOnly)
    return fail(msg,
                "Running as authoritative directory, but ClientOnly also set.");
  return 0;
}

inline int check_schedule(const or_options_t *options, char **msg) {
  const int interval = options->V3AuthVotingInterval;
  if (options->V3AuthVoteDelay + options->V3AuthDistDelay >= interval / 2)
    return fail(msg,
                "V3AuthVoteDelay plus V3AuthDistDelay must be less than half "
                "V3AuthVotingInterval");
  if (options->V3AuthVoteDelay < 2)
    return fail(msg, "V3AuthVoteDelay is way too low.");
  if (options->V3AuthDistDelay < 2)
    return fail(msg, "V3AuthDistDelay is way too low.");
  if (options->V3AuthNIntervalsValid < 2)
    return fail(msg, "V3AuthNIntervalsValid must be at least 2.");
  if (interval >= 300) {
    if (interval > 86400)
      return fail(msg, "V3AuthVotingInterval is insanely high.");
    if (86400 % interval)
      log_warn(LD_CONFIG,
               "V3AuthVotingInterval does not divide evenly into 24 hours.");
    return 0;
  }
  if (options->TestingVekNetwork && interval >= 10) {
    log_warn(LD_CONFIG,
             "V3AuthVotingInterval is very low. This may lead to failure to "
             "synchronise for a consensus.");
    return 0;
  }
  return fail(msg, "V3AuthVotingInterval is insanely low.");
}

inline int check_testing(const or_options_t *options, char **msg) {
  const int i0 = options->TestingV3AuthInitialVotingInterval;
  const int v0 = options->TestingV3AuthInitialVoteDelay;
  const int d0 = options->TestingV3AuthInitialDistDelay;
  const int offset = options->TestingV3AuthVotingStartOffset;
  if (i0 < 5)
    return fail(msg, "TestingV3AuthInitialVotingInterval is insanely low.");
  if (1800 % i0)
    return fail(msg,
                "TestingV3AuthInitialVotingInterval does not divide evenly "
                "into 30 minutes.");
  if (v0 < 2)
    return fail(msg, "TestingV3AuthInitialVoteDelay is way too low.");
  if (d0 < 2)
    return fail(msg, "TestingV3AuthInitialDistDelay is way too low.");
  if (v0 + d0 >= i0)
    return fail(msg,
                "TestingV3AuthInitialVoteDelay plus "
                "TestingV3AuthInitialDistDelay must be less than "
                "TestingV3AuthInitialVotingInterval");
  if (offset > std::min(i0, options->V3AuthVotingInterval))
    return fail(msg,
                "TestingV3AuthVotingStartOffset is higher than the voting "
                "interval.");
  if (offset < 0)
    return fail(msg, "TestingV3AuthVotingStartOffset must be non-negative.");
  return 0;
}
}  // namespace dirauth_config_detail

// Reads the configured bandwidth and guard-fraction files once, so that
// their problems show at start-up (dirauth_config.cc).
void dirauth_read_files_at_first_load(const or_options_t *options);

inline int options_validate_dirauth_mode(const or_options_t *old_options,
                                         or_options_t *options, char **msg) {
  const int r = dirauth_config_detail::check_in_mode(
      options, msg, authdir_mode, dirauth_config_detail::check_mode);
  if (r == 0 && !old_options && options && authdir_mode(options))
    dirauth_read_files_at_first_load(options);
  return r;
}

inline int options_validate_dirauth_schedule(const or_options_t *old_options,
                                             const or_options_t *options,
                                             char **msg) {
  (void)old_options;
  return dirauth_config_detail::check_in_mode(
      options, msg, authdir_mode_v3, dirauth_config_detail::check_schedule);
}

inline int options_validate_dirauth_testing(const or_options_t *old_options,
                                            const or_options_t *options,
                                            char **msg) {
  (void)old_options;
  return dirauth_config_detail::check_in_mode(
      options, msg, authdir_mode_v3, dirauth_config_detail::check_testing);
}

// ---- The authority's acts (dirauth_config.cc) ----
// Called by the irreversible acts of an options change with the options
// that were replaced (null on the first run) and the installed ones.

// A change of the v3 mode or of a voting timing option recomputes the
// voting timetable and runs the voting job again soon. 0.
int options_act_dirauth(const or_options_t *old_options,
                        const or_options_t *options);
// Becoming a bridge authority starts the served-descriptor statistics and
// sets *PRINT_NOTICE_OUT (never cleared here); ceasing to be one stops
// them. 0, or -1 for a missing PRINT_NOTICE_OUT.
int options_act_dirauth_stats(const or_options_t *old_options,
                              const or_options_t *options,
                              bool *print_notice_out);
// On an authority's normal run, loads the relays' stability history. 0.
int options_act_dirauth_mtbf(const or_options_t *options);
