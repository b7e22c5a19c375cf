// Numbers with units: data sizes ("10 MB", "1.5 GB", "5 kilobits") and
// time intervals ("2 hours", "500 msec"). A number (integer or decimal) is
// followed by optional white space and a unit name that must be the whole
// rest of the text; names compare without regard to case, and the empty
// name is the unit of a bare number. Results must stay below 2^63.
//
// The tables are static; parsers are reentrant. Main thread in practice
// (failures without a message slot are logged).
#pragma once

#include <cstdint>

#include "lib/confmgt/conftypes.h"

// Bytes: powers of 1024, bit units an eighth of the byte units.
extern const unit_table_t memory_units[];
// Seconds, up to months of 365.24/12 days.
extern const unit_table_t time_units[];
// Milliseconds, up to weeks.
extern const unit_table_t time_msec_units[];

// Parses TEXT with unit table U. On success *ok = 1 and the value is
// returned. On failure *ok = 0, 0 is returned and the message goes to
// *errmsg_out (a new string) when ERRMSG_OUT is given, else to the log
// (warn, CONFIG). OK must not be null.
uint64_t config_parse_units(const char *text, const unit_table_t *u, int *ok,
                            char **errmsg_out);

// Bytes of a data size; failures are logged.
uint64_t config_parse_memunit(const char *text, int *ok);
// Seconds / milliseconds of an interval; failures are logged. A value of
// 2^31 or more is refused (-1 with *ok = 0).
int config_parse_interval(const char *text, int *ok);
int config_parse_msec_interval(const char *text, int *ok);

// Caps the byte count *VALUE of a bandwidth option at 2147483647 bytes:
// 2 GB is taken as one byte less; a larger value gives -1 with *MSG
// "<DESC> (<value>) must be at most 2147483647" (new). Else 0.
int config_ensure_bandwidth_cap(uint64_t *value, const char *desc,
                                char **msg);
