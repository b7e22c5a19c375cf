// The built-in configuration value types, numbered by config_type_t:
// strings and file names, integers, 64-bit integers, intervals in seconds
// and milliseconds, data sizes, floats, booleans with and without "auto",
// times, comma lists, interval lists, line lists with their dependent and
// virtual forms, and the obsolete and ignored placeholders.
//
// Definitions are static and read-only. Parse failures set the exact
// message each type documents in its source. Main thread only.
#pragma once

#include "lib/confmgt/conftypes.h"
#include "lib/confmgt/var_type_def_st.h"

extern const var_type_def_t STRING_type_defn;
extern const var_type_def_t FILENAME_type_defn;
extern const var_type_def_t POSINT_type_defn;
extern const var_type_def_t INT_type_defn;
extern const var_type_def_t UINT64_type_defn;
extern const var_type_def_t INTERVAL_type_defn;
extern const var_type_def_t MSEC_INTERVAL_type_defn;
extern const var_type_def_t MEMUNIT_type_defn;
extern const var_type_def_t DOUBLE_type_defn;
extern const var_type_def_t BOOL_type_defn;
extern const var_type_def_t AUTOBOOL_type_defn;
extern const var_type_def_t ISOTIME_type_defn;
extern const var_type_def_t CSV_type_defn;
extern const var_type_def_t CSV_INTERVAL_type_defn;
extern const var_type_def_t LINELIST_type_defn;
extern const var_type_def_t LINELIST_S_type_defn;
extern const var_type_def_t LINELIST_V_type_defn;
extern const var_type_def_t OBSOLETE_type_defn;
extern const var_type_def_t IGNORE_type_defn;

// The definition of built-in type number T (0..18), or null for a larger
// number. A negative number is a fatal assertion.
const var_type_def_t *lookup_type_def(int t);
