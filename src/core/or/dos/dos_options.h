// The DoS subsystem's option block as the configuration manager sees it,
// and the block currently installed. The options manager owns every
// block; this module only borrows the installed one until the next
// set_options or shutdown. Main thread only.
#pragma once

#include <cstdint>

#include "core/or/dos/dos_options_st.h"
#include "lib/confmgt/config_format.h"

inline constexpr uint32_t DOS_OPTIONS_MAGIC = 0x91716151;

// The format "dos_options_t": 21 options, no hooks.
extern const config_format_t dos_options_fmt;

// The set_options hook of the "dos" subsystem row: installs BLOCK (a
// dos_options_t). Returns 0.
int dos_set_options(void *block);
// The shutdown part: forgets the installed block.
void dos_options_forget(void);
// The installed block; fatal when none is installed.
const dos_options_t *dos_get_options(void);
