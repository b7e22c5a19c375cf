// The ed-style commands of a consensus diff, run against the lines of a
// base consensus. Pure; any thread.
#pragma once

#include "feature/dircommon/consdiff_lines.h"

// The longest command line ("12,34c") a diff may hold.
inline constexpr size_t CONSDIFF_MAX_COMMAND_LEN = 127;

// Runs COMMANDS (the diff's lines after its header) against BASE and puts
// the resulting lines (views into BASE and COMMANDS) in *OUT. Commands
// must come in strictly descending order of position. False after a
// warning naming the first fault.
bool consdiff_apply_ed(consdiff_slice_t base, consdiff_slice_t commands,
                       consdiff_lines_t *out);
