// List value types: comma lists, and configuration-line lists in their
// plain, dependent (a filtered view of a shared list) and virtual (the
// shared list itself) forms.
//
// A line list carries the fragile mark of fragile_list.h on its first
// line.
#include "lib/confmgt/fragile_list.h"
#include "lib/confmgt/type_defs.h"
#include "lib/confmgt/type_defs_fns.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/printf.h"

namespace {

// ---- Comma lists ----------------------------------------------------------

smartlist_t *&csv_of(void *target) {
  return *static_cast<smartlist_t **>(target);
}

void csv_clear(void *target, const void *) {
  smartlist_free_all(csv_of(target));
}

int csv_parse(void *target, const char *text, char **, const void *) {
  smartlist_t *sl = smartlist_new();
  smartlist_split_string(sl, text, ",", SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY, 0);
  csv_of(target) = sl;
  return 0;
}

char *csv_encode(const void *value, const void *) {
  const smartlist_t *sl = *static_cast<smartlist_t *const *>(value);
  if (!sl)
    return vek_strdup("");
  return smartlist_join_strings(sl, ",", 0, nullptr);
}

constexpr var_type_fns_t csv_fns =
    text_type_fns(csv_parse, csv_encode, csv_clear);

// ---- Line lists -----------------------------------------------------------

config_line_t *&lines_of(void *target) {
  return *static_cast<config_line_t **>(target);
}
const config_line_t *lines_of(const void *value) {
  return *static_cast<config_line_t *const *>(value);
}

int linelist_kv_parse(void *target, const config_line_t *line, char **,
                      const void *) {
  config_line_t *&lines = lines_of(target);
  fragile_list_before_line(lines, line, config_free_lines);
  config_line_append(&lines, line->key, line->value);
  return 0;
}

config_line_t *linelist_kv_encode(const char *, const void *value,
                                  const void *) {
  return config_lines_dup(lines_of(value));
}

void linelist_clear(void *target, const void *) {
  config_free_lines(lines_of(target));
}

bool linelist_eq(const void *a, const void *b, const void *) {
  return config_lines_eq(lines_of(a), lines_of(b));
}

int linelist_copy(void *dest, const void *src, const void *) {
  config_free_lines(lines_of(dest));
  lines_of(dest) = config_lines_dup(lines_of(src));
  return 0;
}

// The forms of line lists differ only in how they take and give lines.
constexpr var_type_fns_t line_type_fns(
    decltype(var_type_fns_t::kv_parse) kv_parse,
    decltype(var_type_fns_t::kv_encode) kv_encode,
    decltype(var_type_fns_t::mark_fragile) mark_fragile) {
  var_type_fns_t fns{};
  fns.kv_parse = kv_parse;
  fns.kv_encode = kv_encode;
  fns.clear = linelist_clear;
  fns.eq = linelist_eq;
  fns.copy = linelist_copy;
  fns.mark_fragile = mark_fragile;
  return fns;
}

constexpr var_type_fns_t linelist_fns =
    line_type_fns(linelist_kv_parse, linelist_kv_encode,
                  fragile_list_mark<config_line_t>);

// A dependent option shows the lines of the shared list that carry its
// own name.
config_line_t *linelist_s_kv_encode(const char *key, const void *value,
                                    const void *) {
  return config_lines_dup_and_filter(lines_of(value), key);
}

constexpr var_type_fns_t linelist_s_fns =
    line_type_fns(linelist_kv_parse, linelist_s_kv_encode, nullptr);

// The shared list is filled only through its dependent options.
int linelist_v_kv_parse(void *, const config_line_t *, char **errmsg,
                        const void *) {
  *errmsg = vek_strdup("Cannot assign directly to virtual option.");
  return -1;
}

constexpr var_type_fns_t linelist_v_fns =
    line_type_fns(linelist_v_kv_parse, linelist_kv_encode,
                  fragile_list_mark<config_line_t>);

}  // namespace

const var_type_def_t CSV_type_defn = {"CommaList", &csv_fns, nullptr, 0};
const var_type_def_t LINELIST_type_defn = {"LineList", &linelist_fns, nullptr,
                                           CFLG_NOREPLACE};
const var_type_def_t LINELIST_S_type_defn = {
    "Dependent", &linelist_s_fns, nullptr,
    CFLG_NODUMP | CFLG_NOCOPY | CFLG_NOCMP | CFLG_NOREPLACE};
const var_type_def_t LINELIST_V_type_defn = {
    "Virtual", &linelist_v_fns, nullptr, CFLG_NOSET | CFLG_NOREPLACE};
