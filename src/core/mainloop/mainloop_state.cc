/*
 * Ties the block's name, magic number and variable table together into one format for the
 * mainloop_state_t type.
 */
#include "core/mainloop/mainloop_state.h"

#include <cstddef>

#include "core/mainloop/mainloop_state_st_vars.h"

const config_format_t mainloop_state_fmt =
    config_block_format<mainloop_state_t>("mainloop_state",
                                          MAINLOOP_STATE_MAGIC,
                                          mainloop_state_vars_);
