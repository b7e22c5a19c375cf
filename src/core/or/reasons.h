// Why streams, OR connections and circuits end: the stream end-reason
// codes with their flag bits, and every translation between reason codes
// and the outside world (controller words, log phrases, SOCKS replies,
// HTTP CONNECT status lines, socket errors, TLS results); the names of
// bandwidth weighting rules. Table lookups without state; main thread
// (the warnings read the ProtocolWarnings option).
#pragma once

#include <cstdint>

// Stream end reasons. The low 9 bits hold the code; codes with bit 0x100
// are local and never sent in an END message.
inline constexpr int END_STREAM_REASON_MISC = 1;
inline constexpr int END_STREAM_REASON_RESOLVEFAILED = 2;
inline constexpr int END_STREAM_REASON_CONNECTREFUSED = 3;
inline constexpr int END_STREAM_REASON_EXITPOLICY = 4;
inline constexpr int END_STREAM_REASON_DESTROY = 5;
inline constexpr int END_STREAM_REASON_DONE = 6;
inline constexpr int END_STREAM_REASON_TIMEOUT = 7;
inline constexpr int END_STREAM_REASON_NOROUTE = 8;
inline constexpr int END_STREAM_REASON_HIBERNATING = 9;
inline constexpr int END_STREAM_REASON_INTERNAL = 10;
inline constexpr int END_STREAM_REASON_RESOURCELIMIT = 11;
inline constexpr int END_STREAM_REASON_CONNRESET = 12;
inline constexpr int END_STREAM_REASON_VEKPROTOCOL = 13;
inline constexpr int END_STREAM_REASON_NOTDIRECTORY = 14;
// Local: the stream could not be attached to a circuit.
inline constexpr int END_STREAM_REASON_CANT_ATTACH = 257;
// Local: the network seems unreachable.
inline constexpr int END_STREAM_REASON_NET_UNREACHABLE = 258;
// Local: the application broke the SOCKS protocol.
inline constexpr int END_STREAM_REASON_SOCKSPROTOCOL = 259;
// Local: a transparent stream's original destination is unknown.
inline constexpr int END_STREAM_REASON_CANT_FETCH_ORIG_DEST = 260;
// Local: a malformed NATD request.
inline constexpr int END_STREAM_REASON_INVALID_NATD_DEST = 261;
// Local: the destination is a private address we refuse.
inline constexpr int END_STREAM_REASON_PRIVATE_ADDR = 262;
// Local: the application broke the HTTP CONNECT protocol.
inline constexpr int END_STREAM_REASON_HTTPPROTOCOL = 263;
// Local: the listener's own settings refuse the request.
inline constexpr int END_STREAM_REASON_ENTRYPOLICY = 264;

// The code part of a reason.
inline constexpr int END_STREAM_REASON_MASK = 0x1ff;
// Set in every local code.
inline constexpr int END_STREAM_REASON_FLAG_LOCAL = 0x100;
// The reason came from the far end in an END message.
inline constexpr int END_STREAM_REASON_FLAG_REMOTE = 0x200;
// The controller already heard that the stream closed.
inline constexpr int END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED = 0x400;
// The application already has its reply; closing sends none.
inline constexpr int END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED = 0x800;

// The controller's word for REASON's code ("MISC", "CANT_ATTACH", ...),
// or null for codes without one (0, 260, 261, 264, unknown codes).
const char *stream_end_reason_to_control_string(int reason);
// The log phrase of REASON, which must carry no flags: codes 1..14 have
// one; -1 (an END without a body) is "MALFORMED"; anything else is
// "unknown". Both of the latter log a protocol warning.
const char *stream_end_reason_to_string(int reason);
// The SOCKS5 reply code telling an application why its stream ended. A
// code without a reply of its own is a general failure (1), logged.
uint8_t stream_end_reason_to_socks5_response(int reason);
// The HTTP CONNECT status line (ending in CRLF) for REASON; a code without
// a line of its own gets the generic 500 line, logged.
const char *end_reason_to_http_connect_response_line(int reason);
// The stream end reason a socket error stands for; an errno without a
// kind is MISC (logged at info).
int errno_to_stream_end_reason(int e);

// The controller's word for circuit end REASON (-4..12, with bit 0x200 for
// a reason a remote relay sent), or null, after a warning, for anything
// else.
const char *circuit_end_reason_to_control_string(int reason);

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
