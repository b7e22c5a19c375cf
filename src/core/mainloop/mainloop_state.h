// The main loop's block of the state file ("mainloop_state"): its format as
// the state manager sees it. Main thread only.
#pragma once

#include <cstdint>

#include "core/mainloop/mainloop_state_st.h"
#include "lib/confmgt/config_format.h"

inline constexpr uint32_t MAINLOOP_STATE_MAGIC = 0x59455449;

// The format "mainloop_state": MinutesSinceUserActivity (no default) and
// Dormant (auto-boolean, default "auto").
extern const config_format_t mainloop_state_fmt;
