// The table of built-in value types, indexed by config_type_t.
#include "lib/confmgt/type_defs.h"

#include <iterator>

#include "lib/err/util_bug.h"

namespace {

// The position is the type number, so the order must match config_type_t: CONFIG_TYPE_CSV is 12,
// and CSV_type_defn sits at index 12.
const var_type_def_t *const type_definitions_table[] = {
    &STRING_type_defn,        &FILENAME_type_defn,     &POSINT_type_defn,
    &INT_type_defn,           &UINT64_type_defn,       &INTERVAL_type_defn,
    &MSEC_INTERVAL_type_defn, &MEMUNIT_type_defn,      &DOUBLE_type_defn,
    &BOOL_type_defn,          &AUTOBOOL_type_defn,     &ISOTIME_type_defn,
    &CSV_type_defn,           &CSV_INTERVAL_type_defn, &LINELIST_type_defn,
    &LINELIST_S_type_defn,    &LINELIST_V_type_defn,   &OBSOLETE_type_defn,
    &IGNORE_type_defn,
};
// Catches a missing or extra entry at compile time, but not two entries in the wrong order.
static_assert(std::size(type_definitions_table) == CONFIG_TYPE_EXTENDED);

}  // namespace

const var_type_def_t *lookup_type_def(int t) {
  vek_assert(t >= 0);
  // 18 gives IGNORE_type_defn, while 19, CONFIG_TYPE_EXTENDED, gives null.
  if (t >= int(std::size(type_definitions_table)))
    return nullptr;
  return type_definitions_table[t];
}
