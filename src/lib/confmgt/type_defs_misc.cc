// Value types that are not numbers or lists: strings and file names,
// enumerated values (booleans), times, and the obsolete and ignored
// placeholders.
#include <ctime>

#include "lib/confmgt/type_defs.h"
#include "lib/confmgt/type_defs_fns.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/malloc/malloc.h"
#include "lib/string/compat_string.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

// ---- Strings --------------------------------------------------------------
// Values may be passwords, so they are wiped when freed.

int string_parse(void *target, const char *text, char **, const void *) {
  *static_cast<char **>(target) = vek_strdup(text);
  // The assignment above overwrites the old pointer without freeing it, so the string must have
  // been cleared before parsing. typed_var_assign does that by running string_clear first.
  return 0;
}

// A null pointer stays null and does not become "". An unset string therefore counts as "no value"
// and typed_var_kvencode gives no line for it, while an empty string does give a line.
char *string_encode(const void *value, const void *) {
  const char *s = *static_cast<char *const *>(value);
  return s ? vek_strdup(s) : nullptr;
}

void string_clear(void *target, const void *) {
  vek_str_wipe_and_free(*static_cast<char **>(target));
}

// Compares the stored texts directly. Without this operation, typed_var_eq would make two
// temporary encoded copies of what may be passwords.
bool string_eq(const void *a, const void *b, const void *) {
  return !strcmp_opt(*static_cast<char *const *>(a),
                     *static_cast<char *const *>(b));
}

// The destination's old string is wiped before the source is read, so the two must be different
// variables. A null source leaves the destination null, through string_encode.
int string_copy(void *dest, const void *src, const void *params) {
  string_clear(dest, params);
  *static_cast<char **>(dest) = string_encode(src, params);
  return 0;
}

constexpr var_type_fns_t string_fns = text_type_fns(
    string_parse, string_encode, string_clear, nullptr, string_eq, string_copy);

// ---- Enumerated values ----------------------------------------------------

const config_enum_def_t &enum_def(const void *params) {
  // There is no default here as there is in int_range, so a definition that uses enum_fns must
  // supply a config_enum_def_t as its params.
  return *static_cast<const config_enum_def_t *>(params);
}

// Names compare without regard to case, so "AUTO" gives -1 for a Boolean+Auto variable. On failure
// this function leaves the target alone, but typed_var_assign has by then reset it to the table's
// first value.
int enum_parse(void *target, const char *text, char **errmsg,
               const void *params) {
  const config_enum_def_t &def = enum_def(params);
  // A null name ends the table, so each table needs that last row. Its value is not looked at.
  for (const config_enum_table_t *row = def.table; row->name; ++row) {
    if (!strcasecmp(row->name, text)) {
      *static_cast<int *>(target) = row->value;
      return 0;
    }
  }
  vek_asprintf(errmsg, "Unrecognized value %s. %s", text, def.allowed_values);
  return -1;
}

// Maps a stored number back to its row. The first match wins, so if two names share a value, the
// earlier one is the name that gets encoded.
const config_enum_table_t *enum_row_of(const void *value, const void *params) {
  int v = *static_cast<const int *>(value);
  for (const config_enum_table_t *row = enum_def(params).table; row->name;
       ++row) {
    if (row->value == v)
      return row;
  }
  return nullptr;
}

// A number that is in no row encodes as null. typed_var_copy takes that as "no value" and resets
// the destination to the table's first value.
char *enum_encode(const void *value, const void *params) {
  const config_enum_table_t *row = enum_row_of(value, params);
  return row ? vek_strdup(row->name) : nullptr;
}

// The empty state is the value of the first row and not a fixed zero, so reordering a table
// changes what a cleared variable holds. Both tables below start with "0".
void enum_clear(void *target, const void *params) {
  const config_enum_table_t *table = enum_def(params).table;
  // With an empty table the next step would take the value of the end row, so at least one named
  // row is required.
  vek_assert(table->name);
  *static_cast<int *>(target) = table->value;
}

bool enum_ok(const void *value, const void *params) {
  return enum_row_of(value, params) != nullptr;
}

// Leaves out eq and copy, so both go through the name: a 1 is copied by encoding it to "1" and
// parsing that back.
constexpr var_type_fns_t enum_fns =
    text_type_fns(enum_parse, enum_encode, enum_clear, enum_ok);

constexpr config_enum_table_t bool_values[] = {
    {"0", 0}, {"1", 1}, {nullptr, 0}};
constexpr config_enum_def_t bool_def = {"Allowed values are 0 and 1.",
                                        bool_values};
// The automatic state is stored as -1, so code that tests such a variable for being nonzero sees
// "auto" as true.
constexpr config_enum_table_t autobool_values[] = {
    {"0", 0}, {"1", 1}, {"auto", -1}, {nullptr, 0}};
constexpr config_enum_def_t autobool_def = {
    "Allowed values are 0, 1, and auto.", autobool_values};

// ---- Times ----------------------------------------------------------------

int time_parse(void *target, const char *text, char **errmsg, const void *) {
  // Parsing into a local keeps a half-read time out of the target, which stays at the cleared 0 on
  // failure.
  time_t t = 0;
  if (parse_iso_time(text, &t) < 0) {
    vek_asprintf(errmsg, "Invalid time %s", escaped(text));
    return -1;
  }
  *static_cast<time_t *>(target) = t;
  return 0;
}

char *time_encode(const void *value, const void *) {
  // The extra byte holds the terminating null.
  char buf[ISO_TIME_LEN + 1];
  // A time of 0 is formatted like any other and is not reported as "no value".
  format_iso_time(buf, *static_cast<const time_t *>(value));
  return vek_strdup(buf);
}

void time_clear(void *target, const void *) {
  *static_cast<time_t *>(target) = 0;
}

constexpr var_type_fns_t time_fns =
    text_type_fns(time_parse, time_encode, time_clear);

// ---- Placeholders: accept anything, store and encode nothing --------------

int ignore_parse(void *, const char *, char **, const void *) {
  return 0;
}

// Null makes typed_var_kvencode give no line, makes two values compare equal, and makes
// typed_var_copy succeed without parsing.
char *ignore_encode(const void *, const void *) {
  return nullptr;
}

// With no clear operation either, assigning, freeing and copying leave the target's memory
// untouched.
constexpr var_type_fns_t ignore_fns =
    text_type_fns(ignore_parse, ignore_encode, nullptr);

}  // namespace

const var_type_def_t STRING_type_defn = {"String", &string_fns, nullptr, 0};
// Shares the operations of STRING_type_defn; only the display name differs.
const var_type_def_t FILENAME_type_defn = {"Filename", &string_fns, nullptr, 0};
const var_type_def_t BOOL_type_defn = {"Boolean", &enum_fns, &bool_def, 0};
const var_type_def_t AUTOBOOL_type_defn = {"Boolean+Auto", &enum_fns,
                                           &autobool_def, 0};
const var_type_def_t ISOTIME_type_defn = {"Time", &time_fns, nullptr, 0};
const var_type_def_t OBSOLETE_type_defn = {"Obsolete", &ignore_fns, nullptr,
                                           CFLG_NODUMP | CFLG_NOLIST |
                                               CFLG_NOSET | CFLG_NOCOPY |
                                               CFLG_NOCMP | CFLG_OBSOLETE};
// Behaves like the obsolete type when parsed or encoded, but has neither CFLG_NOLIST nor
// CFLG_OBSOLETE.
const var_type_def_t IGNORE_type_defn = {
    "Ignored", &ignore_fns, nullptr,
    CFLG_NODUMP | CFLG_NOSET | CFLG_NOCOPY | CFLG_NOCMP};
