// Switching to an unprivileged user and group, once per process lifetime.
// Main thread only, during start-up.
#pragma once

// Flags of switch_id.
// Keep the ability to bind low ports. There is no capability support on
// this platform, so it has no effect.
inline constexpr unsigned SWITCH_ID_KEEP_LOW_PORT_BINDING = 1u << 0;
// Warn that keeping that ability was asked for but is not available.
inline constexpr unsigned SWITCH_ID_WARN_WITHOUT_CAPABILITIES = 1u << 1;

// 1 when capabilities can keep low-port binding: 0 on this platform.
int have_capability_support(void);
// Sets the supplementary groups, group and user ids to those of user (and
// checks that the old ones cannot be taken back). 0 at once when already
// switched; -1 after warning lines on any failure.
int switch_id(const char *user, unsigned flags);
