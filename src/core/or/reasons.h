// Reasons an OR connection ended, as numbers in the connection's records
// and as the words controllers see, and the translation of TLS results
// and socket errors into them; the names of bandwidth weighting rules.
// Pure functions; any thread.
#pragma once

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

// ---- exitstreams ----
// The phrase for stream end REASON (its low byte): "misc error" ..
// "not a directory"; "unknown" for anything else. Now: without the
// warnings of unknown and malformed reasons.
const char *stream_end_reason_to_string(int reason);
// The stream end reason a socket's errno E stands for; MISC when it has no
// kind. Now: refused, reset, time-out, unreachable and resource errors.
int errno_to_stream_end_reason(int e);
