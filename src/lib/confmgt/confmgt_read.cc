// Reading values back as configuration lines, comparing objects and
// listing their differences.
#include "lib/confmgt/confmgt_internal.h"
#include "lib/confmgt/structvar.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

// Turns variables back into key/value lines and compares objects variable by variable.
// config_var_get_lines builds new lines from a member and, on request, passes them to
// config_escape_values; config_get_changes takes the escaped form of each variable that differs,
// while config_is_same compares the stored values and encodes nothing. Escaping edits the list in
// place and frees the old values, so it must be given lines that own their strings.
void config_escape_values(config_line_t *lines) {
  for (config_line_t *line = lines; line; line = line->next) {
    if (!config_line_needs_quoting(line->key, line->value))
      continue;
    // The quoted text is made from the old value, so this must come before the wipe and free.
    char *quoted = esc_for_log(line->value);
    vek_str_wipe_and_free(line->value);
    line->value = quoted;
  }
}

namespace {

// The last line of a non-empty list.
config_line_t **list_tail(config_line_t **list) {
  // Stops at the null pointer that ends the list, which is *list itself when the list is empty.
  // Storing through the result therefore appends.
  while (*list)
    list = &(*list)->next;
  return list;
}

}  // namespace

config_line_t *config_var_get_lines(const config_mgr_t *mgr, const void *object,
                                    const managed_var_t *mv, bool escape) {
  config_line_t *lines =
      struct_var_kvencode(config_var_obj(mgr, object, mv), &mv->cvar->member);
  if (escape)
    config_escape_values(lines);
  return lines;
}

config_line_t *config_get_assigned_option(const config_mgr_t *mgr,
                                          const void *object, const char *key,
                                          bool escape) {
  vek_assert(object);
  vek_assert(key);
  config_mgr_assert_magic_ok(mgr, object);
  const managed_var_t *mv = config_mgr_find_var(mgr, key, nullptr);
  if (!mv) {
    log_warn(LD_CONFIG, "Unknown option '%s'.  Failing.", key);
    return nullptr;
  }
  return config_var_get_lines(mgr, object, mv, escape);
}

bool config_is_same(const config_mgr_t *mgr, const void *o1, const void *o2,
                    const char *name) {
  config_mgr_assert_magic_ok(mgr, o1);
  config_mgr_assert_magic_ok(mgr, o2);
  const managed_var_t *mv = config_mgr_find_var(mgr, name, nullptr);
  // An unknown name counts as unchanged, so true does not prove that the option exists.
  if (!mv)
    return true;
  return struct_var_eq(config_var_obj(mgr, o1, mv), config_var_obj(mgr, o2, mv),
                       &mv->cvar->member);
}

config_line_t *config_get_changes(const config_mgr_t *mgr, const void *old,
                                  const void *new_obj) {
  config_mgr_assert_magic_ok(mgr, old);
  config_mgr_assert_magic_ok(mgr, new_obj);
  config_line_t *result = nullptr;
  config_line_t **tail = &result;
  for (const auto *mv : smartlist_items<managed_var_t>(mgr->all_vars)) {
    if (config_var_get_flags(mv->cvar) & CFLG_NOCMP)
      continue;
    if (struct_var_eq(config_var_obj(mgr, old, mv),
                      config_var_obj(mgr, new_obj, mv), &mv->cvar->member))
      continue;
    config_line_t *lines = config_var_get_lines(mgr, new_obj, mv, true);
    // A variable that lost its value encodes to no lines. The empty line keeps it in the result: a
    // string going from "a" to null is reported as its name with "".
    if (!lines)
      config_line_append(&lines, mv->cvar->member.name, "");
    *tail = lines;
    // One variable may give several lines, so the tail moves past all of them; the walk starts at
    // the lines just added, not at the head.
    tail = list_tail(tail);
  }
  return result;
}
