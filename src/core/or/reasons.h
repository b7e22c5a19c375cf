// Reasons an OR connection ended, as numbers in the connection's records
// and as the words controllers see, and the translation of TLS results
// and socket errors into them; the names of bandwidth weighting rules.
// Pure functions; any thread.
#pragma once

#include <cstdint>

inline constexpr int END_OR_CONN_REASON_DONE = 1;
inline constexpr int END_OR_CONN_REASON_REFUSED = 2;
inline constexpr int END_OR_CONN_REASON_OR_IDENTITY = 3;
inline constexpr int END_OR_CONN_REASON_CONNRESET = 4;
inline constexpr int END_OR_CONN_REASON_TIMEOUT = 5;
inline constexpr int END_OR_CONN_REASON_NO_ROUTE = 6;
inline constexpr int END_OR_CONN_REASON_IO_ERROR = 7;
inline constexpr int END_OR_CONN_REASON_RESOURCE_LIMIT = 8;
inline constexpr int END_OR_CONN_REASON_PT_MISSING = 9;
inline constexpr int END_OR_CONN_REASON_TLS_ERROR = 10;
inline constexpr int END_OR_CONN_REASON_MISC = 11;

// The controller's word for REASON: "DONE" .. "MISC" for 1..11, "" for 0,
// "UNKNOWN" (with a warning) for anything else.
const char *orconn_end_reason_to_control_string(int reason);
// The reason a TLS result code (0 .. -9) stands for: success and "want"
// codes are DONE, errors map to their kind, anything else is MISC.
int tls_error_to_orconn_end_reason(int err);
// The reason a socket's errno stands for; an errno without a kind is MISC
// (logged at info).
int errno_to_orconn_end_reason(int e);

// The log name of a bandwidth weighting rule (node_select.h): "no
// weighting", "weight as exit", "weight as middle node", "weight as
// guard", "weight as directory"; "unknown rule" for anything else.
const char *bandwidth_weight_rule_to_string(int rule);

// ---- socks ----
// Stream end reasons the client front ends use (placeholder until the
// stream reasons are complete here). The low 9 bits hold the code; codes
// with bit 0x100 are local and never sent in an END message.
inline constexpr int END_STREAM_REASON_MISC = 1;
inline constexpr int END_STREAM_REASON_RESOLVEFAILED = 2;
inline constexpr int END_STREAM_REASON_DONE = 6;
inline constexpr int END_STREAM_REASON_HIBERNATING = 9;
// Local: the application broke the SOCKS protocol.
inline constexpr int END_STREAM_REASON_SOCKSPROTOCOL = 259;
// Local: a transparent stream's original destination is unknown.
inline constexpr int END_STREAM_REASON_CANT_FETCH_ORIG_DEST = 260;
// Local: a malformed NATD request.
inline constexpr int END_STREAM_REASON_INVALID_NATD_DEST = 261;
// Local: the application broke the HTTP CONNECT protocol.
inline constexpr int END_STREAM_REASON_HTTPPROTOCOL = 263;
// The code part of a reason, and the bit of local codes.
inline constexpr int END_STREAM_REASON_MASK = 0x1ff;
inline constexpr int END_STREAM_REASON_FLAG_LOCAL = 0x100;
// The reason came from the far end in an END message.
inline constexpr int END_STREAM_REASON_FLAG_REMOTE = 0x200;
// The application already has its reply; closing sends none.
inline constexpr int END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED = 0x800;
// The controller's word for REASON's code, or null for codes without one.
const char *stream_end_reason_to_control_string(int reason);
// The SOCKS5 reply code telling an application why its stream ended.
uint8_t stream_end_reason_to_socks5_response(int reason);
// The HTTP CONNECT status line (ending in CRLF) for REASON.
const char *end_reason_to_http_connect_response_line(int reason);
