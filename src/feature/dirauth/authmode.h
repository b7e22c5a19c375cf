// Which directory-authority roles the options give this process. Pure
// functions of the options, defined here so that option validation can ask
// them without linking the authority module. Main thread only, like the
// options.
#pragma once

#include "app/config/or_options_st.h"
#include "lib/err/util_bug.h"

// Router purposes that authdir_mode_handles_descs understands.
inline constexpr int AUTHMODE_PURPOSE_GENERAL = 0;
inline constexpr int AUTHMODE_PURPOSE_BRIDGE = 2;

inline bool authdir_mode(const or_options_t *options) {
  return options->AuthoritativeDirectory != 0;
}
inline bool authdir_mode_v3(const or_options_t *options) {
  return authdir_mode(options) && options->V3AuthoritativeDirectory != 0;
}
inline bool authdir_mode_bridge(const or_options_t *options) {
  return authdir_mode(options) && options->BridgeAuthoritativeDir != 0;
}
inline bool authdir_mode_publishes_statuses(const or_options_t *options) {
  return authdir_mode(options) && !options->BridgeAuthoritativeDir;
}
inline bool authdir_mode_tests_reachability(const or_options_t *options) {
  return authdir_mode(options);
}
// Whether we take descriptors of PURPOSE; a negative purpose is a bug and
// answers authdir_mode.
inline bool authdir_mode_handles_descs(const or_options_t *options,
                                       int purpose) {
  if (BUG(purpose < 0))
    return authdir_mode(options);
  if (purpose == AUTHMODE_PURPOSE_GENERAL)
    return authdir_mode_v3(options);
  if (purpose == AUTHMODE_PURPOSE_BRIDGE)
    return authdir_mode_bridge(options);
  return false;
}
