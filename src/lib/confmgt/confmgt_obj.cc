// Objects: creation with their sub-objects, defaults, copies, freeing and
// the domain check.
#include "lib/confmgt/confmgt_internal.h"
#include "lib/confmgt/structvar.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Freed objects are poisoned, so that a stale pointer fails the magic
// check instead of reading old values.
constexpr uint8_t FREED_OBJECT_BYTE = 0xf0;

const config_format_t *sub_format(const config_mgr_t *mgr, int idx) {
  return static_cast<const config_format_t *>(
      smartlist_get(mgr->subconfigs, idx));
}

// The memory is zeroed first, so pointer members start as null and a variable without a default
// has a defined value. The magic goes in last, because zeroing would erase it.
void *new_object(const config_format_t *fmt, const struct_magic_decl_t *magic) {
  void *obj = vek_malloc_zero(fmt->size);
  struct_set_magic(obj, magic);
  return obj;
}

void free_object(const config_format_t *fmt, void *obj) {
  memwipe(obj, FREED_OBJECT_BYTE, fmt->size);
  vek_free_(obj);
}

// Runs the top-level hook first, then those of the sub-objects. The hooks get whole objects, so
// this has to happen before config_free_ releases the members.
void call_clear_fns(const config_mgr_t *mgr, void *object) {
  if (mgr->toplevel->clear_fn)
    mgr->toplevel->clear_fn(mgr, object);
  for (int i = 0; i < smartlist_len(mgr->subconfigs); ++i) {
    if (sub_format(mgr, i)->clear_fn) {
      sub_format(mgr, i)->clear_fn(mgr,
                                   config_mgr_get_obj_mutable(mgr, object, i));
    }
  }
}

void free_suite(const config_mgr_t *mgr, void *object) {
  config_suite_t **suite = config_mgr_suite_ptr(mgr, object);
  if (!suite || !*suite)
    return;
  // The object at index i was made from the format at index i, so the same index gives the size to
  // wipe.
  for (int i = 0; i < smartlist_len((*suite)->configs); ++i)
    free_object(sub_format(mgr, i), smartlist_get((*suite)->configs, i));
  smartlist_free((*suite)->configs);
  vek_free(*suite);
}

}  // namespace

void *config_new(const config_mgr_t *mgr) {
  // Sub-objects are created here once, one for each entry of subconfigs; a format registered
  // afterwards would have no object in this suite.
  vek_assert(mgr->frozen);
  void *obj = new_object(mgr->toplevel, &mgr->toplevel_magic);
  if (config_suite_t **suite = config_mgr_suite_ptr(mgr, obj)) {
    *suite = vek_new_zero<config_suite_t>();
    (*suite)->configs = smartlist_new();
    for (int i = 0; i < smartlist_len(mgr->subconfigs); ++i) {
      const config_format_t *fmt = sub_format(mgr, i);
      // Added in subconfigs order, which free_suite relies on to pair objects with formats.
      smartlist_add((*suite)->configs, new_object(fmt, &fmt->magic));
    }
  }
  config_mgr_assert_magic_ok(mgr, obj);
  return obj;
}

void config_init(const config_mgr_t *mgr, void *object) {
  config_mgr_assert_magic_ok(mgr, object);
  for (const auto *mv : smartlist_items<managed_var_t>(mgr->all_vars)) {
    // Rows without default text are skipped and keep what the object holds, which is zero for one
    // fresh from config_new.
    if (mv->cvar->initvalue)
      config_reset(mgr, object, mv, true);
  }
}

void config_free_(const config_mgr_t *mgr, void *object) {
  if (!object)
    return;
  config_mgr_assert_magic_ok(mgr, object);
  call_clear_fns(mgr, object);
  for (const auto *mv : smartlist_items<managed_var_t>(mgr->all_vars)) {
    // The variable may live in a sub-object, so the members are freed while the suite still
    // exists. The top-level object goes last because it holds the suite pointer.
    struct_var_free(config_var_obj_mutable(mgr, object, mv), &mv->cvar->member);
  }
  if (const struct_member_t *extra = mgr->toplevel->extra) {
    config_free_lines(
        *static_cast<config_line_t **>(struct_get_mptr(object, extra)));
  }
  free_suite(mgr, object);
  free_object(mgr->toplevel, object);
}

void *config_dup(const config_mgr_t *mgr, const void *object) {
  config_mgr_assert_magic_ok(mgr, object);
  void *copy = config_new(mgr);
  for (const auto *mv : smartlist_items<managed_var_t>(mgr->all_vars)) {
    // A skipped variable stays zeroed in the copy, since config_new does not apply defaults.
    if (config_var_get_flags(mv->cvar) & CFLG_NOCOPY)
      continue;
    if (struct_var_copy(config_var_obj_mutable(mgr, copy, mv),
                        config_var_obj(mgr, object, mv),
                        &mv->cvar->member) < 0) {
      log_err(LD_BUG, "Unable to copy value for %s.", mv->cvar->member.name);
      // A value that cannot be copied is treated as a program error, so callers never receive a
      // partial copy.
      vek_assert_unreached();
    }
  }
  return copy;
}

bool config_check_ok(const config_mgr_t *mgr, const void *object,
                     int severity) {
  config_mgr_assert_magic_ok(mgr, object);
  bool all_ok = true;
  for (const auto *mv : smartlist_items<managed_var_t>(mgr->all_vars)) {
    if (!struct_var_ok(config_var_obj(mgr, object, mv), &mv->cvar->member)) {
      log_fn(severity, LD_BUG, "Invalid value for %s", mv->cvar->member.name);
      // The loop goes on after a failure, so one call logs every invalid variable.
      all_ok = false;
    }
  }
  return all_ok;
}
