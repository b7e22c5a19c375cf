// The options format: how the configuration manager sees or_options_t
// (its magic number, the generated option table, abbreviations and
// deprecations), and the options manager built from it together with the
// option blocks that other subsystems register. Main thread only.
#pragma once

#include <cstdint>

#include "lib/confmgt/config_format.h"

struct config_mgr_t;

// The magic number the options format declares; objects made by the
// options manager carry the manager's value derived from it.
inline constexpr uint32_t OR_OPTIONS_MAGIC = 9090909;

extern const config_format_t options_format;

// The options manager, built on first use: the options format, then every
// subsystem's option block (subsystems_register_options_formats), then
// frozen. Lives until config_free_all.
const config_mgr_t *get_options_mgr(void);
// Frees the manager (shutdown).
void options_mgr_free(void);
