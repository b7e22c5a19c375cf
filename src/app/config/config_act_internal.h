// What the two files of acting on options share: the irreversible acts
// (config_act_late.cc) are called by set_options (config_act.cc).
#pragma once

#include "app/config/or_options_st.h"

// Whether OPTIONS run the daemon (not a one-shot command line mode).
inline bool options_command_is_run(const or_options_t *options) {
  return options->command == CMD_RUN;
}

// The acts after which there is no way back; the new options are
// global_options while they run. 0, or -1 when the daemon must shut down.
int options_act(const or_options_t *old_options);
