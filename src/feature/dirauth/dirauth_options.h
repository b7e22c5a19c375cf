// The directory-authority subsystem's option block as the configuration
// manager sees it (with its normalising and validating hooks), and the
// block currently installed. The options manager owns every block; this
// module only borrows the installed one until the next set_options or
// shutdown. Main thread only.
#pragma once

#include <cstdint>

#include "feature/dirauth/dirauth_options_st.h"
#include "lib/confmgt/config_format.h"

inline constexpr uint32_t DIRAUTH_OPTIONS_MAGIC = 0x41757448;

// The format "dirauth_options_t": 34 options.
extern const config_format_t dirauth_options_fmt;

// The set_options hook of the "dirauth" subsystem row: installs BLOCK (a
// dirauth_options_t). Returns 0.
int dirauth_set_options(void *block);
// The shutdown part: forgets the installed block.
void dirauth_options_forget(void);
// The installed block; fatal when none is installed.
const dirauth_options_t *dirauth_get_options(void);
// AuthDirRejectRequestsUnderLoad of the installed block.
bool dirauth_should_reject_requests_under_load(void);
