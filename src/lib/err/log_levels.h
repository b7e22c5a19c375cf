// Severities and domains of log messages. They live at the bottom of the
// library because assertions and bug reports are classified by them before
// the logger exists; the logger (lib/log) re-exports this header.
// Constants only; safe from any thread.
#pragma once

#include <cstdint>

// Severities equal the syslog priorities; a smaller number is more severe.
inline constexpr int LOG_ERR = 3;
inline constexpr int LOG_WARN = 4;
inline constexpr int LOG_NOTICE = 5;
inline constexpr int LOG_INFO = 6;
inline constexpr int LOG_DEBUG = 7;

// A set of domains (bits 0..29) plus flag bits (61..63).
using log_domain_mask_t = uint64_t;

inline constexpr log_domain_mask_t LD_GENERAL = 1ull << 0;
inline constexpr log_domain_mask_t LD_CRYPTO = 1ull << 1;
inline constexpr log_domain_mask_t LD_NET = 1ull << 2;
inline constexpr log_domain_mask_t LD_CONFIG = 1ull << 3;
inline constexpr log_domain_mask_t LD_FS = 1ull << 4;
inline constexpr log_domain_mask_t LD_PROTOCOL = 1ull << 5;
inline constexpr log_domain_mask_t LD_MM = 1ull << 6;
inline constexpr log_domain_mask_t LD_HTTP = 1ull << 7;
inline constexpr log_domain_mask_t LD_APP = 1ull << 8;
inline constexpr log_domain_mask_t LD_CONTROL = 1ull << 9;
inline constexpr log_domain_mask_t LD_CIRC = 1ull << 10;
inline constexpr log_domain_mask_t LD_REND = 1ull << 11;
inline constexpr log_domain_mask_t LD_BUG = 1ull << 12;
inline constexpr log_domain_mask_t LD_DIR = 1ull << 13;
inline constexpr log_domain_mask_t LD_DIRSERV = 1ull << 14;
inline constexpr log_domain_mask_t LD_OR = 1ull << 15;
inline constexpr log_domain_mask_t LD_EDGE = 1ull << 16;
inline constexpr log_domain_mask_t LD_ACCT = 1ull << 17;
inline constexpr log_domain_mask_t LD_HIST = 1ull << 18;
inline constexpr log_domain_mask_t LD_HANDSHAKE = 1ull << 19;
inline constexpr log_domain_mask_t LD_HEARTBEAT = 1ull << 20;
inline constexpr log_domain_mask_t LD_CHANNEL = 1ull << 21;
inline constexpr log_domain_mask_t LD_SCHED = 1ull << 22;
inline constexpr log_domain_mask_t LD_GUARD = 1ull << 23;
inline constexpr log_domain_mask_t LD_CONSDIFF = 1ull << 24;
inline constexpr log_domain_mask_t LD_DOS = 1ull << 25;
inline constexpr log_domain_mask_t LD_PROCESS = 1ull << 26;
inline constexpr log_domain_mask_t LD_PT = 1ull << 27;
inline constexpr log_domain_mask_t LD_BTRACK = 1ull << 28;
inline constexpr log_domain_mask_t LD_MESG = 1ull << 29;

inline constexpr log_domain_mask_t LD_ALL_DOMAINS = 0x3fffffffull;
inline constexpr log_domain_mask_t LD_ALL_FLAGS = 0xe000000000000000ull;
// Delivery to callback destinations is deferred.
inline constexpr log_domain_mask_t LD_DEFER_CB = 1ull << 62;
// The function name is left out of the line.
inline constexpr log_domain_mask_t LD_NO_FUNC_NAME = 1ull << 63;
