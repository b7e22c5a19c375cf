// The relay's own router descriptor and extra-info document: building,
// signing and publishing them, and the state they need (the RSA keys of
// routerkeys.h live until router_free_all). Main thread only.
//
// This build does not build descriptors yet; the calls below are what
// start-up, reload, shutdown and the exit-policy questions need now.
// Not built yet: no descriptor ever exists, so asking for it always fails.
#pragma once

struct routerinfo_t;

// Forgets the warnings already given about the relay's configuration
// (family names), so a reload gives them again. Now: none are kept.
void router_reset_warnings(void);

// Frees the relay keys, the current descriptor and extra-info at exit.
// Now: nothing to free.
void router_free_all(void);

// Why this relay has no descriptor to give.
inline constexpr int VEK_ROUTERINFO_ERROR_NO_EXT_ADDR = -1;
inline constexpr int VEK_ROUTERINFO_ERROR_CANNOT_PARSE = -2;
inline constexpr int VEK_ROUTERINFO_ERROR_NOT_A_SERVER = -3;
inline constexpr int VEK_ROUTERINFO_ERROR_DIGEST_FAILED = -4;
inline constexpr int VEK_ROUTERINFO_ERROR_CANNOT_GENERATE = -5;
inline constexpr int VEK_ROUTERINFO_ERROR_DESC_REBUILDING = -6;
inline constexpr int VEK_ROUTERINFO_ERROR_BUG = -7;

// This relay's current descriptor, or NULL with the reason in *ERR. Now:
// always NULL, "not a server" unless server_mode, else "cannot generate".
const routerinfo_t *router_get_my_routerinfo_with_err(int *err);
// The text of a reason above; any other code is fatal.
const char *routerinfo_err_to_string(int err);
// Every reason but "not a server" may go away by itself.
bool routerinfo_err_is_transient(int err);
// ROUTER's exit policy as descriptor lines (a new string), "reject *:*"
// when it has none. Now: no descriptor has one.
char *router_dump_exit_policy_to_string(const routerinfo_t *router,
                                        int include_ipv4, int include_ipv6);
