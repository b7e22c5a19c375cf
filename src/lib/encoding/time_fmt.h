// Calendar conversions that log their problems, and the fixed time formats
// of the protocols and files: RFC 1123 dates of HTTP headers, the ISO-like
// "%Y-%m-%d %H:%M:%S" form of documents, the state file and the control
// port, HTTP dates in their three forms, and human-readable intervals.
// Day and month names are English whatever the locale.
//
// Buffers belong to the caller. Parsers log one warning with the escaped
// input and return -1 on bad text (the RFC 1123 parser is silent on a wrong
// length). Reentrant; any thread.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// Lengths without the NUL; buffers need one byte more.
inline constexpr size_t RFC1123_TIME_LEN = 29;
inline constexpr size_t ISO_TIME_LEN = 19;
inline constexpr size_t ISO_TIME_USEC_LEN = ISO_TIME_LEN + 7;

// vek_localtime_r_msg / vek_gmtime_r_msg that log any error text at warn in
// the BUG domain. Never return NULL.
struct tm *vek_localtime_r(const time_t *timep, struct tm *result);
struct tm *vek_gmtime_r(const time_t *timep, struct tm *result);

// Converts a UTC calendar time (normalising out-of-range fields). Returns
// 0, or -1 with *time_out set to 0 (and a warning).
int vek_timegm(const struct tm *tm, time_t *time_out);

// "Tue, 15 Dec 2026 10:21:58 GMT" into BUF of RFC1123_TIME_LEN+1 bytes.
void format_rfc1123_time(char *buf, time_t t);
// Exactly that form (case-sensitive month), years 1970 to 9999. 0 or -1.
int parse_rfc1123_time(const char *buf, time_t *t);

// "%Y-%m-%d %H:%M:%S" in local time / UTC into ISO_TIME_LEN+1 bytes.
void format_local_iso_time(char *buf, time_t t);
void format_iso_time(char *buf, time_t t);
// format_iso_time as a string, for document writers.
std::string iso_time_string(time_t t);
// The same with "T" in place of the blank.
void format_local_iso_time_nospace(char *buf, time_t t);
void format_iso_time_nospace(char *buf, time_t t);
// UTC with "T" and ".%06d" microseconds into ISO_TIME_USEC_LEN+1 bytes.
void format_iso_time_nospace_usec(char *buf, const struct timeval *tv);

// Parses the UTC form with a blank (respectively "T") separator, years 1970
// to 9999, nothing after the seconds. The day is not checked against the
// month: "2026-02-31" normalises to March 3rd, as every peer does. 0 or -1.
int parse_iso_time(const char *buf, time_t *t);
int parse_iso_time_nospace(const char *buf, time_t *t);

// Parses an HTTP date in RFC 1123, RFC 850 or asctime form into *tm (which
// is zeroed first); the weekday is ignored and the month name is compared
// without case. The caller converts *tm with vek_timegm. 0 or -1.
int parse_http_time(const char *buf, struct tm *tm);

// "D days, H hours, M minutes", "H hours, M minutes", "M minutes, S
// seconds" or "S seconds" for the magnitude of INTERVAL seconds. Returns
// the vek_snprintf result.
int format_time_interval(char *out, size_t out_len, int64_t interval);
