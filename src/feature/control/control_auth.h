// Control-port authentication: PROTOCOLINFO (which methods apply and where
// the cookie lives), AUTHCHALLENGE (the SAFECOOKIE challenge) and
// AUTHENTICATE (no authentication when nothing is configured, the cookie,
// the SAFECOOKIE response or a hashed password), and the list of
// authenticated connections. The cookie itself is kept with the options
// (app/config/control_cookie.h). Main thread only.
#pragma once

#include <cstddef>

struct control_cmd_args_t;
struct control_connection_t;

// The two 56-byte labels keying the SAFECOOKIE HMACs, the same in every
// controller.
inline constexpr char SAFECOOKIE_SERVER_TO_CONTROLLER_CONSTANT[] =
    "vek control-port SAFECOOKIE label, server to controller.";
inline constexpr char SAFECOOKIE_CONTROLLER_TO_SERVER_CONSTANT[] =
    "vek control-port SAFECOOKIE label, controller to server.";
static_assert(sizeof(SAFECOOKIE_SERVER_TO_CONTROLLER_CONSTANT) == 57);
static_assert(sizeof(SAFECOOKIE_CONTROLLER_TO_SERVER_CONSTANT) == 57);
inline constexpr size_t SAFECOOKIE_SERVER_NONCE_LEN = 32;

// Command handlers (rows of control_cmd.h). Every AUTHENTICATE or
// AUTHCHALLENGE failure closes the connection; a bad PROTOCOLINFO version
// closes it only before authentication.
int handle_control_protocolinfo(control_connection_t *conn,
                                const control_cmd_args_t *args);
int handle_control_authchallenge(control_connection_t *conn,
                                 const control_cmd_args_t *args);
int handle_control_authenticate(control_connection_t *conn,
                                const control_cmd_args_t *args);

// CONN leaves the authenticated list (it is closing); the last one to
// leave stops the bandwidth sample history.
void control_remove_authenticated_connection(const control_connection_t *conn);
// Forgets the authenticated list (exit; the cookie goes with the options).
void control_auth_free_all(void);
