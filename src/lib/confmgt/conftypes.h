// The records that describe a configuration object: value type numbers,
// variable flags, the magic-number declaration, one member of a record,
// one row of a variable table, abbreviations and deprecations, and the
// parameter records of the built-in value types.
//
// Every table built from these records is static and read-only; the
// configuration manager (confmgt.h) borrows them for the life of the
// process. Constants and layouts only; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct var_type_def_t;

// Built-in value type numbers (type_defs.h has their definitions).
enum config_type_t : int {
  CONFIG_TYPE_STRING = 0,         // owned string, or null
  CONFIG_TYPE_FILENAME = 1,       // owned string, or null
  CONFIG_TYPE_POSINT = 2,         // int, 0..INT_MAX
  CONFIG_TYPE_INT = 3,            // int
  CONFIG_TYPE_UINT64 = 4,         // uint64_t
  CONFIG_TYPE_INTERVAL = 5,       // int, seconds
  CONFIG_TYPE_MSEC_INTERVAL = 6,  // int, milliseconds
  CONFIG_TYPE_MEMUNIT = 7,        // uint64_t, bytes
  CONFIG_TYPE_DOUBLE = 8,         // double
  CONFIG_TYPE_BOOL = 9,           // int, 0 or 1
  CONFIG_TYPE_AUTOBOOL = 10,      // int, 0, 1 or -1 for "auto"
  CONFIG_TYPE_ISOTIME = 11,       // time_t
  CONFIG_TYPE_CSV = 12,           // smartlist_t of owned strings, or null
  CONFIG_TYPE_CSV_INTERVAL = 13,  // int, seconds (first list element)
  CONFIG_TYPE_LINELIST = 14,      // config_line_t list
  CONFIG_TYPE_LINELIST_S = 15,    // shares the list of a LINELIST_V
  CONFIG_TYPE_LINELIST_V = 16,    // config_line_t list
  CONFIG_TYPE_OBSOLETE = 17,      // nothing
  CONFIG_TYPE_IGNORE = 18,        // nothing
  CONFIG_TYPE_EXTENDED = 19,      // the member's type_def gives the type
};

// Variable flags (a variable's effective flags are its row's flags OR its
// type's flags).
inline constexpr uint32_t CFLG_NODUMP = 1u << 0;     // not dumped
inline constexpr uint32_t CFLG_NOLIST = 1u << 1;     // not listable
inline constexpr uint32_t CFLG_NOSET = 1u << 2;      // not settable
inline constexpr uint32_t CFLG_NOCOPY = 1u << 3;     // skipped by config_dup
inline constexpr uint32_t CFLG_NOCMP = 1u << 4;      // not compared
inline constexpr uint32_t CFLG_NOREPLACE = 1u << 5;  // repeated lines add up
inline constexpr uint32_t CFLG_IMMUTABLE = 1u << 6;  // fixed while running
inline constexpr uint32_t CFLG_OBSOLETE = 1u << 7;   // warns when assigned
inline constexpr uint32_t CFLG_WARN_DISABLED = 1u << 8;  // not built in

// Where an object keeps its magic number. All three fields zero means the
// object has none.
struct struct_magic_decl_t {
  const char *typename_;  // for messages
  uint32_t magic_val;
  size_t magic_offset;  // offset of a uint32_t inside the object
};

// One typed member of a record.
struct struct_member_t {
  const char *name;  // null ends a table
  config_type_t type;
  const var_type_def_t *type_def;  // when set, used instead of type
  size_t offset;                   // of the value inside the object
};

// One row of a variable table; tables end with a row whose name is null.
struct config_var_t {
  struct_member_t member;
  const char *initvalue;  // default text, or null: the value starts zeroed
  uint32_t flags;         // CFLG_*
};

// A row for a variable of built-in TYPE at OFFSET (use offsetof).
constexpr config_var_t config_var_row(const char *name, config_type_t type,
                                      size_t offset, const char *initvalue,
                                      uint32_t flags = 0) {
  return {{name, type, nullptr, offset}, initvalue, flags};
}
// A row for a variable whose type is the definition DEF.
constexpr config_var_t config_var_row_ext(const char *name,
                                          const var_type_def_t *def,
                                          size_t offset, const char *initvalue,
                                          uint32_t flags = 0) {
  return {{name, CONFIG_TYPE_EXTENDED, def, offset}, initvalue, flags};
}
// A row for an obsolete option: accepted with a warning, stores nothing.
constexpr config_var_t config_var_obsolete(const char *name) {
  return {{name, CONFIG_TYPE_OBSOLETE, nullptr, 0}, nullptr, 0};
}
// The row that ends a table.
constexpr config_var_t config_var_end() {
  return {};
}

// An alternative name; tables end with a row whose abbreviated is null.
struct config_abbrev_t {
  const char *abbreviated;
  const char *full;
  int commandline_only;  // applies to the command line only
  int warn;              // warn that the abbreviated name is deprecated
};

// A deprecated option; tables end with a row whose name is null.
struct config_deprecation_t {
  const char *name;
  const char *why;  // explanation, or null
};

// ---- Parameter records of the built-in types ------------------------------

struct int_type_params_t {
  int minval;
  int maxval;
};

// One unit of a number-with-unit table; tables end with a row whose unit is
// null. The empty unit is the unit of a bare number.
struct unit_table_t {
  const char *unit;
  uint64_t multiplier;
};

// One allowed value of an enumerated type; tables end with a null name.
struct config_enum_table_t {
  const char *name;
  int value;
};
struct config_enum_def_t {
  const char *allowed_values;  // "Allowed values are ..."
  const config_enum_table_t *table;
};
