// The configuration value type "RouterList": option fields that hold a
// router set. Lines of one configuration source add up; the first line of
// a later source replaces the set unless it appends ("+Key").
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/routerset_st.h"
#include "lib/confmgt/conftypes.h"
#include "lib/confmgt/fragile_list.h"
#include "lib/confmgt/var_type_def_st.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"

namespace {

routerset_t *&set_of(void *target) {
  return *static_cast<routerset_t **>(target);
}
const routerset_t *set_of(const void *value) {
  return *static_cast<const routerset_t *const *>(value);
}

// A new set holding the entries of TEXT, or null (with *ERRMSG) when an
// entry is malformed.
routerset_t *parse_new_set(const char *text, const char *description,
                           char **errmsg) {
  routerset_t *set = routerset_new();
  if (routerset_parse(set, text, description) < 0) {
    routerset_free(set);
    if (errmsg)
      *errmsg = vek_strdup("Invalid router list.");
  }
  return set;
}

// Adds the entries of PARSED (consumed) to the set at TARGET.
void merge_into(routerset_t *&target, routerset_t *parsed) {
  if (routerset_is_empty(parsed)) {
    routerset_free(parsed);
    return;
  }
  if (!target) {
    target = parsed;
    return;
  }
  routerset_union(target, parsed);
  routerset_free(parsed);
}

int routerset_kv_parse(void *target, const config_line_t *line,
                       char **errmsg, const void *) {
  routerset_t *&set = set_of(target);
  fragile_list_before_line(set, line, routerset_free);
  routerset_t *parsed = parse_new_set(line->value, line->key, errmsg);
  if (!parsed)
    return -1;
  merge_into(set, parsed);
  return 0;
}

int routerset_text_parse(void *target, const char *text, char **errmsg,
                         const void *) {
  routerset_t *parsed = parse_new_set(text, "RouterList", errmsg);
  if (!parsed)
    return -1;
  merge_into(set_of(target), parsed);
  return 0;
}

char *routerset_encode(const void *value, const void *) {
  return routerset_to_string(set_of(value));
}

void routerset_clear(void *target, const void *) {
  routerset_free(set_of(target));
}

bool routerset_eq(const void *a, const void *b, const void *) {
  return routerset_equal(set_of(a), set_of(b));
}

int routerset_copy(void *dest, const void *src, const void *) {
  routerset_free(set_of(dest));
  if (!routerset_is_empty(set_of(src))) {
    set_of(dest) = routerset_new();
    routerset_union(set_of(dest), set_of(src));
  }
  return 0;
}

constexpr var_type_fns_t routerset_type_fns = [] {
  var_type_fns_t fns{};
  fns.parse = routerset_text_parse;
  fns.kv_parse = routerset_kv_parse;
  fns.encode = routerset_encode;
  fns.clear = routerset_clear;
  fns.eq = routerset_eq;
  fns.copy = routerset_copy;
  fns.mark_fragile = fragile_list_mark<routerset_t>;
  return fns;
}();

}  // namespace

const var_type_def_t ROUTERSET_type_defn = {"RouterList", &routerset_type_fns,
                                            nullptr, CFLG_NOREPLACE};
