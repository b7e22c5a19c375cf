// The onion-service modes the options select. Pure functions of the
// options, inline so that option validation and the circuit code can ask
// them without linking the onion-service module. Main thread only.
#pragma once

#include "app/config/or_options_st.h"

// True when HiddenServiceNonAnonymousMode is on: every service here is
// non-anonymous.
inline bool hs_service_non_anonymous_mode_enabled(const or_options_t *options) {
  return options->HiddenServiceNonAnonymousMode != 0;
}
// True when HiddenServiceSingleHopMode is on: services build one-hop
// circuits.
inline bool hs_service_allow_non_anonymous_connection(
    const or_options_t *options) {
  return options->HiddenServiceSingleHopMode != 0;
}
