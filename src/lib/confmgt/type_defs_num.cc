// Numeric value types: integers with a range, unsigned 64-bit integers,
// numbers with units (intervals, millisecond intervals, data sizes, the
// first element of an interval list) and floats.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/confmgt/type_defs.h"
#include "lib/confmgt/type_defs_fns.h"
#include "lib/confmgt/unitparse.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/malloc/malloc.h"
#include "lib/string/parse_int.h"
#include "lib/string/printf.h"

namespace {

// Plain decimal, which int_parse can read back. The copy fall-back in typed_var_copy depends on
// that round trip. The caller owns the string.
char *encode_int(int v) {
  char *out = nullptr;
  vek_asprintf(&out, "%d", v);
  return out;
}

char *encode_u64(uint64_t v) {
  char *out = nullptr;
  vek_asprintf(&out, "%" PRIu64, v);
  return out;
}

// T must be the type that the same record's parse function stores; another size would clear too
// few or too many bytes of the object.
template <class T>
void clear_zero(void *target, const void *) {
  *static_cast<T *>(target) = T{};
}

// ---- Integers with a range ------------------------------------------------

constexpr int_type_params_t INT_FULL_RANGE = {INT_MIN, INT_MAX};
constexpr int_type_params_t POSINT_RANGE = {0, INT_MAX};

// Params are optional for int_fns: a definition without them accepts every int.
const int_type_params_t &int_range(const void *params) {
  return params ? *static_cast<const int_type_params_t *>(params)
                : INT_FULL_RANGE;
}

int int_parse(void *target, const char *text, char **errmsg,
              const void *params) {
  // The parser gets the type's own limits, which lie within int, so the narrowing to int after the
  // check cannot lose bits. With POSINT_RANGE, "-1" is refused here.
  const int_type_params_t &range = int_range(params);
  int ok = 0;
  long v = vek_parse_long(text, 10, range.minval, range.maxval, &ok, nullptr);
  if (!ok) {
    vek_asprintf(errmsg,
                 "Integer %s is malformed or out of bounds. Allowed values "
                 "are between %d and %d.",
                 text, range.minval, range.maxval);
    return -1;
  }
  *static_cast<int *>(target) = int(v);
  return 0;
}

char *int_encode(const void *value, const void *) {
  return encode_int(*static_cast<const int *>(value));
}

// Repeats the range test on the stored number, which catches values that code has set without
// going through int_parse. Without params there is nothing to check, as the full range covers
// every int.
bool int_ok(const void *value, const void *params) {
  if (!params)
    return true;
  const int_type_params_t &range = int_range(params);
  int v = *static_cast<const int *>(value);
  return range.minval <= v && v <= range.maxval;
}

constexpr var_type_fns_t int_fns =
    text_type_fns(int_parse, int_encode, clear_zero<int>, int_ok);

// ---- Unsigned 64-bit integers ---------------------------------------------

int uint64_parse(void *target, const char *text, char **errmsg, const void *) {
  int ok = 0;
  uint64_t v = vek_parse_uint64(text, 10, 0, UINT64_MAX, &ok, nullptr);
  if (!ok) {
    vek_asprintf(errmsg, "Integer %s is malformed or out of bounds.", text);
    return -1;
  }
  *static_cast<uint64_t *>(target) = v;
  return 0;
}

// Also serves the data sizes in units_u64_fns, which are stored as plain uint64_t byte counts.
char *uint64_encode(const void *value, const void *) {
  return encode_u64(*static_cast<const uint64_t *>(value));
}

constexpr var_type_fns_t uint64_fns =
    text_type_fns(uint64_parse, uint64_encode, clear_zero<uint64_t>);

// ---- Numbers with units ---------------------------------------------------

// TEXT with the unit table PARAMS into *out: 0, or -1 with a message.
int units_parse_u64_value(const char *text, const void *params, uint64_t *out,
                          char **errmsg) {
  const auto *table = static_cast<const unit_table_t *>(params);
  // A unit table has no default, so a definition that uses these parsers without one stops here.
  vek_assert(table);
  int ok = 0;
  char *msg = nullptr;
  uint64_t v = config_parse_units(text, table, &ok, &msg);
  if (!ok) {
    // The inner message is copied into the new one, so it has to be freed after the formatting and
    // not before.
    vek_asprintf(errmsg, "Provided value is malformed or out of bounds: %s",
                 msg);
    vek_free(msg);
    return -1;
  }
  *out = v;
  return 0;
}

int units_parse_u64(void *target, const char *text, char **errmsg,
                    const void *params) {
  return units_parse_u64_value(text, params, static_cast<uint64_t *>(target),
                               errmsg);
}

// Parses at 64 bits first, so that a result too large for int is noticed and not cut off. For a
// millisecond interval, "3 weeks" is 1814400000 and fits, but "4 weeks" is 2419200000 and is
// refused.
int units_parse_int(void *target, const char *text, char **errmsg,
                    const void *params) {
  uint64_t v = 0;
  if (units_parse_u64_value(text, params, &v, errmsg) < 0)
    return -1;
  if (v > uint64_t(INT_MAX)) {
    vek_asprintf(errmsg, "Provided value %s is too large", text);
    return -1;
  }
  *static_cast<int *>(target) = int(v);
  return 0;
}

// The parser yields 0 to INT_MAX, so a negative number can only have been stored by other code.
bool units_int_ok(const void *value, const void *) {
  return *static_cast<const int *>(value) >= 0;
}

// Encoding drops the unit: "2 hours" is stored as 7200 and written as "7200". That reads back as
// the same number because the empty unit name has multiplier 1 in both time tables.
constexpr var_type_fns_t units_int_fns =
    text_type_fns(units_parse_int, int_encode, clear_zero<int>, units_int_ok);

// Round trips the same way: "1.5 KB" is stored and written as 1536, which parses as plain bytes.
constexpr var_type_fns_t units_u64_fns =
    text_type_fns(units_parse_u64, uint64_encode, clear_zero<uint64_t>);

// The first element of a comma-separated list of intervals.
int csv_interval_parse(void *target, const char *text, char **errmsg,
                       const void *) {
  // "10 minutes,20 minutes" stores 600. Text after the first comma is neither parsed nor checked,
  // and without a comma the whole text is the element.
  const char *comma = strchr(text, ',');
  char *first =
      comma ? vek_strndup(text, size_t(comma - text)) : vek_strdup(text);
  // The table is named here because this type's definition has null params, which
  // units_parse_u64_value would not accept.
  int rv = units_parse_int(target, first, errmsg, time_units);
  vek_free(first);
  return rv;
}

constexpr var_type_fns_t csv_interval_fns =
    text_type_fns(csv_interval_parse, int_encode, clear_zero<int>);

// ---- Floats ---------------------------------------------------------------

int double_parse(void *target, const char *text, char **errmsg, const void *) {
  char *end = nullptr;
  // strtod sets errno on a range error but does not reset it on success, so an old ERANGE would
  // make a good number fail below.
  errno = 0;
  double v = strtod(text, &end);
  // The first test catches text with no number in it, the second catches anything left over, so
  // "1.5x" and "1.5 " are both refused.
  if (end == text || *end != '\0') {
    vek_asprintf(errmsg, "Could not convert %s to a number.", escaped(text));
    return -1;
  }
  if (errno == ERANGE) {
    // On a range error strtod returns either a huge value or one near zero, which tells the two
    // cases apart: "1e999" is too large, "1e-999" too small. fabs makes "-1e999" count as large as
    // well.
    vek_asprintf(errmsg, "%s is too %s to express as a floating-point number.",
                 escaped(text), fabs(v) < 1e-5 ? "small" : "large");
    return -1;
  }
  *static_cast<double *>(target) = v;
  return 0;
}

char *double_encode(const void *value, const void *) {
  char *out = nullptr;
  // Six decimals are written, so 0.1234567 becomes "0.123457". With no eq in double_fns,
  // typed_var_eq compares at that precision too.
  vek_asprintf(&out, "%f", *static_cast<const double *>(value));
  return out;
}

constexpr var_type_fns_t double_fns =
    text_type_fns(double_parse, double_encode, clear_zero<double>);

}  // namespace

const var_type_def_t POSINT_type_defn = {"Integer", &int_fns, &POSINT_RANGE, 0};
const var_type_def_t INT_type_defn = {"SignedInteger", &int_fns,
                                      &INT_FULL_RANGE, 0};
const var_type_def_t UINT64_type_defn = {"Integer", &uint64_fns, nullptr, 0};
// The params are the unit table itself, not a record that points to one.
const var_type_def_t INTERVAL_type_defn = {"TimeInterval", &units_int_fns,
                                           time_units, 0};
const var_type_def_t MSEC_INTERVAL_type_defn = {
    "TimeMsecInterval", &units_int_fns, time_msec_units, 0};
const var_type_def_t MEMUNIT_type_defn = {"DataSize", &units_u64_fns,
                                          memory_units, 0};
const var_type_def_t CSV_INTERVAL_type_defn = {"TimeInterval",
                                               &csv_interval_fns, nullptr, 0};
const var_type_def_t DOUBLE_type_defn = {"Float", &double_fns, nullptr, 0};
