// Numbers with units and the three unit tables.
#include "lib/confmgt/unitparse.h"

#include <cinttypes>
#include <climits>

#include "lib/err/util_bug.h"
#include "lib/intmath/muldiv.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/compat_string.h"
#include "lib/string/parse_int.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

constexpr uint64_t KB = 1024;
constexpr uint64_t MB = KB * 1024;
constexpr uint64_t GB = MB * 1024;
constexpr uint64_t TB = GB * 1024;

// Results must fit a signed 64-bit number.
constexpr uint64_t RESULT_LIMIT = uint64_t(1) << 63;
// This is 2^63, a power of two and so exact as a double. Both limits must change together.
constexpr double RESULT_LIMIT_D = 9223372036854775808.0;

}  // namespace

// Units give bytes, so a kilobit is 1024 / 8 = 128 and "5 kilobits" is 640. The last row needs a
// null name, because the empty name is a real entry: the unit of a bare number.
const unit_table_t memory_units[] = {
    {"", 1},
    {"b", 1},
    {"byte", 1},
    {"bytes", 1},
    {"kb", KB},
    {"kbyte", KB},
    {"kbytes", KB},
    {"kilobyte", KB},
    {"kilobytes", KB},
    {"kilobits", KB / 8},
    {"kilobit", KB / 8},
    {"kbits", KB / 8},
    {"kbit", KB / 8},
    {"m", MB},
    {"mb", MB},
    {"mbyte", MB},
    {"mbytes", MB},
    {"megabyte", MB},
    {"megabytes", MB},
    {"megabits", MB / 8},
    {"megabit", MB / 8},
    {"mbits", MB / 8},
    {"mbit", MB / 8},
    {"gb", GB},
    {"gbyte", GB},
    {"gbytes", GB},
    {"gigabyte", GB},
    {"gigabytes", GB},
    {"gigabits", GB / 8},
    {"gigabit", GB / 8},
    {"gbits", GB / 8},
    {"gbit", GB / 8},
    {"tb", TB},
    {"tbyte", TB},
    {"tbytes", TB},
    {"terabyte", TB},
    {"terabytes", TB},
    {"terabits", TB / 8},
    {"terabit", TB / 8},
    {"tbits", TB / 8},
    {"tbit", TB / 8},
    {nullptr, 0},
};

const unit_table_t time_units[] = {
    {"", 1},
    {"second", 1},
    {"seconds", 1},
    {"minute", 60},
    {"minutes", 60},
    {"hour", 3600},
    {"hours", 3600},
    {"day", 86400},
    {"days", 86400},
    {"week", 604800},
    {"weeks", 604800},
    {"month", 2629728},  // 365.24 days / 12
    {"months", 2629728},
    {nullptr, 0},
};

// A bare number here means milliseconds, while in time_units it means seconds. There is no month
// row, so "1 month" is an unknown unit.
const unit_table_t time_msec_units[] = {
    {"", 1},
    {"msec", 1},
    {"millisecond", 1},
    {"milliseconds", 1},
    {"second", 1000},
    {"seconds", 1000},
    {"minute", 60000},
    {"minutes", 60000},
    {"hour", 3600000},
    {"hours", 3600000},
    {"day", 86400000},
    {"days", 86400000},
    {"week", 604800000},
    {"weeks", 604800000},
    {nullptr, 0},
};

namespace {

// A number as written: an integer, or a decimal when it has a fraction or
// does not fit 64 bits.
struct parsed_number_t {
  bool is_float;
  uint64_t u;  // when !is_float
  double d;    // when is_float
};

// Reads the number at the start of TEXT (a leading "-" wraps around, as
// strtoull does) and sets *rest after it; false when TEXT does not start
// with a number.
bool read_number(const char *text, parsed_number_t *num, const char **rest) {
  int ok = 0;
  char *cp = nullptr;
  // The integer reading is tried first because it is exact; a double cannot hold every integer
  // above 2^53.
  num->u = vek_parse_uint64(text, 10, 0, UINT64_MAX, &ok, &cp);
  // For "1.5 GB" the integer reading stops at the point with 1, so the text is read again from its
  // start as 1.5. A number too big for 64 bits also takes this path, and is then reported as an
  // overflow and not as unreadable.
  num->is_float = !ok || *cp == '.';
  if (num->is_float) {
    num->d = vek_parse_double(text, 0, 18446744073709551616.0, &ok, &cp);
    if (!ok)
      return false;
  }
  *rest = cp;
  return true;
}

// The row of U whose name equals UNIT without regard to case, or null.
const unit_table_t *find_unit(const unit_table_t *u, const char *unit) {
  // The null name ends the loop. An empty UNIT matches the "" row, and a longer text must match a
  // name in full, so "mb/s" finds nothing.
  for (; u->unit; ++u) {
    if (!strcasecmp(u->unit, unit))
      return u;
  }
  return nullptr;
}

// NUM times the row's multiplier into *out, or a new message.
char *scale_number(const char *text, const parsed_number_t &num,
                   const unit_table_t *row, uint64_t *out) {
  // Null means success. When a message is made, *out is not written.
  char *msg = nullptr;
  if (!num.is_float) {
    uint64_t v = vek_mul_u64_nowrap(num.u, row->multiplier);
    // This test catches an overflow only if the product cannot wrap round to a small number, hence
    // the special multiplication.
    if (v >= RESULT_LIMIT)
      vek_asprintf(&msg, "Overflow while parsing %s %s", text, row->unit);
    else
      *out = v;
    return msg;
  }
  // "1.5 GB" gives 1.5 * 1073741824 = 1610612736. The limits are tested before the cast because
  // converting a negative or too large double to uint64_t is undefined. The cast then drops any
  // fraction, so "1.5 seconds" is 1 in time_units.
  double x = num.d * double(row->multiplier);
  if (x < 0)
    vek_asprintf(&msg, "Got a negative value while parsing %s %s", text,
                 row->unit);
  else if (x >= RESULT_LIMIT_D)
    vek_asprintf(&msg, "Overflow while parsing %s %s", text, row->unit);
  else
    *out = uint64_t(x);
  return msg;
}

}  // namespace

uint64_t config_parse_units(const char *text, const unit_table_t *u, int *ok,
                            char **errmsg_out) {
  vek_assert(ok);
  vek_assert(u);
  uint64_t result = 0;
  // Doubles as the failure flag: each failing step sets it, and *ok is derived from it at the end.
  char *msg = nullptr;
  parsed_number_t num{};
  const char *rest = nullptr;
  if (!read_number(text, &num, &rest)) {
    vek_asprintf(&msg, "Unable to parse %s as a number", text);
  } else {
    // Skipping the white space makes "10MB" and "10 MB" the same, and leaves an empty name for a
    // bare number.
    const unit_table_t *row = find_unit(u, eat_whitespace(rest));
    if (!row)
      vek_asprintf(&msg, "Unknown unit in %s", text);
    else
      msg = scale_number(text, num, row, &result);
  }
  *ok = msg == nullptr;
  if (!msg)
    return result;
  // The message passes to the caller if there is a slot for it; otherwise it is logged and freed
  // here.
  if (errmsg_out) {
    *errmsg_out = msg;
  } else {
    log_warn(LD_CONFIG, "%s", msg);
    vek_free(msg);
  }
  return 0;
}

uint64_t config_parse_memunit(const char *text, int *ok) {
  return config_parse_units(text, memory_units, ok, nullptr);
}

namespace {

int parse_interval_with(const char *text, const unit_table_t *u, int *ok,
                        const char *what) {
  // A parse failure returns 0, which passes the test below, so the caller gets 0 with *ok = 0.
  // Callers must look at *ok, as 0 is also a valid interval.
  uint64_t r = config_parse_units(text, u, ok, nullptr);
  if (r > uint64_t(INT_MAX)) {
    // The parse itself succeeded here and set *ok to 1, so it has to be turned back to 0.
    log_warn(LD_CONFIG, "%s '%s' is too long", what, text);
    *ok = 0;
    return -1;
  }
  return int(r);
}

}  // namespace

int config_parse_interval(const char *text, int *ok) {
  return parse_interval_with(text, time_units, ok, "Interval");
}

// The int limit is reached much sooner than with seconds: 2147483647 ms is a little under 25 days.
int config_parse_msec_interval(const char *text, int *ok) {
  return parse_interval_with(text, time_msec_units, ok, "Msec interval");
}

int config_ensure_bandwidth_cap(uint64_t *value, const char *desc,
                                char **msg) {
  constexpr uint64_t cap = INT32_MAX;
  // "2 GB" is 2147483648, one above the cap, and becomes 2147483647. "3 GB" is still too large
  // after the decrement and fails the second test. Values up to the cap are not changed.
  if (*value > cap)
    --*value;  // "2 GB" is the largest value users write; take it as 2^31-1
  if (*value > cap) {
    vek_asprintf(msg, "%s (%" PRIu64 ") must be at most %d", desc, *value,
                 INT32_MAX);
    return -1;
  }
  return 0;
}
