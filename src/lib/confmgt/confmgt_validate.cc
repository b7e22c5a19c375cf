// The validation pipeline: every sub-object in registration order, then
// the top-level object, each through the hooks of its own format.
#include "lib/confmgt/confmgt_internal.h"
#include "lib/confmgt/structvar.h"
#include "lib/err/util_bug.h"
#include "lib/string/printf.h"

namespace {

// Result codes, in the order the steps run.
constexpr int VALIDATE_PRE_NORMALIZE_FAILED = -5;
// The numbers do not follow the order of the steps: this step runs before the one that returns -4.
// Compare results with the named codes, not by size.
constexpr int VALIDATE_LEGACY_FAILED = -3;
constexpr int VALIDATE_FAILED = -4;
constexpr int VALIDATE_TRANSITION_FAILED = -2;
constexpr int VALIDATE_POST_NORMALIZE_FAILED = -1;

// The first variable fixed while running whose value OLD and NEW_OBJ do
// not share, or null.
const config_var_t *changed_immutable_var(const config_format_t *fmt,
                                          const void *old,
                                          const void *new_obj) {
  // The test of cv covers a format with no table, and the null name ends a table. Offsets are
  // relative to the format's own object, so both objects must be of this format.
  for (const config_var_t *cv = fmt->vars; cv && cv->member.name; ++cv) {
    if ((config_var_get_flags(cv) & CFLG_IMMUTABLE) &&
        !struct_var_eq(old, new_obj, &cv->member))
      return cv;
  }
  return nullptr;
}

int check_transition(const config_format_t *fmt, const void *old,
                     const void *new_obj, char **msg) {
  // The flag check comes before the format's hook, so the hook runs only when no immutable
  // variable differs.
  if (const config_var_t *cv = changed_immutable_var(fmt, old, new_obj)) {
    vek_asprintf(msg, "While Vek is running, changing %s is not allowed",
                 cv->member.name);
    return VALIDATE_TRANSITION_FAILED;
  }
  if (fmt->check_transition_fn &&
      fmt->check_transition_fn(old, new_obj, msg) < 0)
    return VALIDATE_TRANSITION_FAILED;
  return 0;
}

// Stops at the first failing step, so changes made by earlier hooks remain in new_obj. Message
// text for a failing hook has to come from the hook, as none is added here.
int config_validate_single(const config_format_t *fmt, const void *old,
                           void *new_obj, char **msg) {
  if (fmt->pre_normalize_fn && fmt->pre_normalize_fn(new_obj, msg) < 0)
    return VALIDATE_PRE_NORMALIZE_FAILED;
  if (fmt->legacy_validate_fn && fmt->legacy_validate_fn(old, new_obj, msg) < 0)
    return VALIDATE_LEGACY_FAILED;
  if (fmt->validate_fn && fmt->validate_fn(new_obj, msg) < 0)
    return VALIDATE_FAILED;
  // With no old object, as for a first configuration, there is no transition to check.
  // Post-normalization still runs, and what it changes is not compared with old.
  if (old) {
    int rv = check_transition(fmt, old, new_obj, msg);
    if (rv < 0)
      return rv;
  }
  if (fmt->post_normalize_fn && fmt->post_normalize_fn(new_obj, msg) < 0)
    return VALIDATE_POST_NORMALIZE_FAILED;
  return 0;
}

}  // namespace

int config_validate(const config_mgr_t *mgr, const void *old, void *new_obj,
                    char **msg) {
  config_mgr_assert_magic_ok(mgr, new_obj);
  if (old)
    config_mgr_assert_magic_ok(mgr, old);
  if (mgr->toplevel->has_config_suite) {
    for (int i = 0; i < smartlist_len(mgr->subconfigs); ++i) {
      const auto *fmt = static_cast<const config_format_t *>(
          smartlist_get(mgr->subconfigs, i));
      // Each sub-object completes all its steps before the next starts, and the top-level hooks
      // run last. If the second of two fails in validate_fn, the result is -4, the first is
      // already normalized and the top-level hooks do not run.
      int rv = config_validate_single(
          fmt, old ? config_mgr_get_obj(mgr, old, i) : nullptr,
          config_mgr_get_obj_mutable(mgr, new_obj, i), msg);
      if (rv < 0)
        return rv;
    }
  }
  return config_validate_single(mgr->toplevel, old, new_obj, msg);
}
