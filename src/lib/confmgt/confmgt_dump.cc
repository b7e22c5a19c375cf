// Dumping an object as configuration text.
#include <string>

#include "lib/confmgt/confmgt_internal.h"
#include "lib/confmgt/structvar.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"

namespace {

// A new object holding the defaults, validated as a whole.
void *build_defaults(const config_mgr_t *mgr) {
  void *defaults = config_new(mgr);
  config_init(mgr, defaults);
  char *msg = nullptr;
  // Validation may normalise values, so the defaults go through the same hooks to give a fair
  // baseline for comparison. The null OLD means there is no running object to check transitions
  // against.
  if (config_validate(mgr, nullptr, defaults, &msg) < 0) {
    log_err(LD_BUG, "Failed to validate default config: %s", msg ? msg : "");
    vek_assert_unreached();
  }
  return defaults;
}

// An empty value gives the key alone, without a trailing space.
void append_line(std::string &out, const char *prefix,
                 const config_line_t *line) {
  out += prefix;
  out += line->key;
  if (*line->value) {
    out += ' ';
    out += line->value;
  }
  out += '\n';
}

void dump_var(const config_mgr_t *mgr, const void *defaults, const void *object,
              const managed_var_t *mv, bool minimal, bool comment_defaults,
              std::string &out) {
  const bool is_default =
      struct_var_eq(config_var_obj(mgr, object, mv),
                    config_var_obj(mgr, defaults, mv), &mv->cvar->member);
  // MINIMAL wins over COMMENT_DEFAULTS: with both set, default values are left out and nothing is
  // commented out.
  if (minimal && is_default)
    return;
  const char *prefix = comment_defaults && is_default ? "# " : "";
  config_line_t *lines = config_var_get_lines(mgr, object, mv, true);
  // One variable can yield several lines, and the prefix goes on each. The hidden-name test looks
  // at each line's own key.
  for (const config_line_t *line = lines; line; line = line->next) {
    // Hidden options, for tests and internal use, are never written.
    if (!strcmpstart(line->key, "__"))
      continue;
    append_line(out, prefix, line);
  }
  config_free_lines(lines);
}

}  // namespace

char *config_dump(const config_mgr_t *mgr, const void *defaults,
                  const void *object, bool minimal, bool comment_defaults) {
  config_mgr_assert_magic_ok(mgr, object);
  // Stays null when the caller supplied defaults, so the config_free at the end releases only an
  // object built here.
  void *own_defaults = defaults ? nullptr : build_defaults(mgr);
  if (!defaults)
    defaults = own_defaults;
  std::string out;
  // Freezing sorted all_vars, which is what puts the output in name order.
  for (const auto *mv : smartlist_items<managed_var_t>(mgr->all_vars)) {
    if (config_var_get_flags(mv->cvar) & CFLG_NODUMP)
      continue;
    dump_var(mgr, defaults, object, mv, minimal, comment_defaults, out);
  }
  if (const struct_member_t *extra = mgr->toplevel->extra) {
    // Unrecognised lines are written so that they read back the same.
    config_line_t *lines = config_lines_dup(
        *static_cast<config_line_t *const *>(struct_get_ptr(object, extra)));
    // Quoting works in place, hence the copy: OBJECT must keep its bare values.
    config_escape_values(lines);
    for (const config_line_t *line = lines; line; line = line->next)
      append_line(out, "", line);
    config_free_lines(lines);
  }
  config_free(mgr, own_defaults);
  char *result = vek_strdup(out.c_str());
  return result;
}
