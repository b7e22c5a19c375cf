// The Extended ORPort: the local port where pluggable-transport server
// proxies hand over client connections. A proxy first proves that it can
// read the cookie file (a challenge and response keyed with the cookie),
// then tells the relay the client's address and the transport's name in
// command frames; after the relay's OKAY the connection goes on as an
// ordinary inbound OR connection. The module owns the cookie (made once
// per process); the connections own their kept hash and transport name.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct or_connection_t;
struct or_options_t;

// Cookie file: this header, then the cookie.
inline constexpr char EXT_OR_PORT_AUTH_COOKIE_HEADER[] =
    "! Extended ORPort Auth Cookie !\x0a";
inline constexpr size_t EXT_OR_PORT_AUTH_COOKIE_HEADER_LEN = 32;
inline constexpr size_t EXT_OR_PORT_AUTH_COOKIE_LEN = 32;
inline constexpr size_t EXT_OR_PORT_AUTH_NONCE_LEN = 32;
inline constexpr size_t EXT_OR_PORT_AUTH_HASH_LEN = 32;
// The one authentication type: cookie-based challenge and response.
inline constexpr uint8_t EXT_OR_AUTHTYPE_SAFECOOKIE = 1;
// The labels of the two HMACs (46 bytes each, every peer uses the same):
// the server's hash proves the relay knows the cookie, the client's hash
// proves the proxy does.
inline constexpr char EXT_OR_PORT_AUTH_SERVER_LABEL[] =
    "vek-extorport-auth-1 server hash, relay->proxy";
inline constexpr char EXT_OR_PORT_AUTH_CLIENT_LABEL[] =
    "vek-extorport-auth-1 client hash, proxy->relay";
inline constexpr size_t EXT_OR_PORT_AUTH_LABEL_LEN = 46;
static_assert(sizeof(EXT_OR_PORT_AUTH_SERVER_LABEL) - 1 ==
              EXT_OR_PORT_AUTH_LABEL_LEN);
static_assert(sizeof(EXT_OR_PORT_AUTH_CLIENT_LABEL) - 1 ==
              EXT_OR_PORT_AUTH_LABEL_LEN);

// Command codes.
inline constexpr uint16_t EXT_OR_CMD_TB_DONE = 0x0000;
inline constexpr uint16_t EXT_OR_CMD_TB_USERADDR = 0x0001;
inline constexpr uint16_t EXT_OR_CMD_TB_TRANSPORT = 0x0002;
inline constexpr uint16_t EXT_OR_CMD_BT_OKAY = 0x1000;

// The path of the Extended ORPort cookie file under OPTIONS: the
// ExtORPortCookieAuthFile option when set and not empty, else
// "extended_orport_auth_cookie" in the data directory; null when neither
// is known. New string, freed by the caller with vek_free.
char *get_ext_or_auth_cookie_file_name(const or_options_t *options);
// With ENABLED, makes the cookie (once per process) and writes the cookie
// file of the installed options (0600, or 0640 with
// ExtORPortCookieAuthFileGroupReadable); without, forgets that a cookie is
// set (the file stays). 0, or -1 when the file could not be written.
int init_ext_or_cookie_authentication(bool enabled);
// The cookie (EXT_OR_PORT_AUTH_COOKIE_LEN bytes), or null when none is set.
const uint8_t *ext_or_auth_cookie(void);
// Frees the cookie (exit).
void ext_orport_free_all(void);

// A newly accepted Extended ORPort connection: offers the authentication
// types and waits for the proxy's choice. 0.
int connection_ext_or_start_auth(or_connection_t *conn);
// Input arrived: runs the handshake and then the commands as far as the
// buffered bytes go. 0, or -1 after marking CONN for close.
int connection_ext_or_process_inbuf(or_connection_t *conn);
// All output was flushed: after the final OKAY, CONN becomes an ordinary
// inbound OR connection and starts its TLS handshake. 0.
int connection_ext_or_finished_flushing(or_connection_t *conn);
