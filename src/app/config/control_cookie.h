// The control port's authentication cookie: 32 random bytes written to
// CookieAuthFile (default "control_auth_cookie" in the data directory)
// when CookieAuthentication is on. Kept with the options, which decide
// when it is made, so the control port can read it without the options
// module depending on the control port. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t AUTHENTICATION_COOKIE_LEN = 32;

// CookieAuthFile when set and not empty, else the data-directory path of
// "control_auth_cookie" (new string).
char *get_controller_cookie_file_name(void);
// Disabled: forgets that a cookie was made. Enabled: makes the cookie and
// its file once per run. 0 or -1.
int init_control_cookie_authentication(int enabled);
// The current cookie (AUTHENTICATION_COOKIE_LEN bytes), or null when none
// was made.
const uint8_t *get_control_auth_cookie(void);
// Wipes and frees the cookie (exit).
void control_cookie_free_all(void);
