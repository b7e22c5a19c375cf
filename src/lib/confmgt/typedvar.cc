// Dispatch of value-type operations with their fall-backs.
#include "lib/confmgt/typedvar.h"

#include "lib/confmgt/var_type_def_st.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/compat_string.h"
#include "lib/string/printf.h"

// Clearing comes first because parsers such as string_parse simply overwrite the target, which
// would leak the old value. It also means that a failed parse leaves the variable empty, not at
// its previous value.
int typed_var_assign(void *target, const char *text, char **errmsg,
                     const var_type_def_t *def) {
  if (BUG(!def))
    return -1;
  if (def->fns->clear)
    def->fns->clear(target, def->params);
  vek_assert(def->fns->parse);
  return def->fns->parse(target, text, errmsg, def->params);
}

int typed_var_kvassign(void *target, const config_line_t *line, char **errmsg,
                       const var_type_def_t *def) {
  if (BUG(!def))
    return -1;
  // A line parser gets the target uncleared, since list types add the line to what is already
  // there.
  if (def->fns->kv_parse)
    return def->fns->kv_parse(target, line, errmsg, def->params);
  int rv = typed_var_assign(target, line->value, errmsg, def);
  // The old message is kept in a local because vek_asprintf overwrites the slot; it is part of the
  // new text, so it is freed last.
  if (rv < 0 && errmsg && *errmsg) {
    char *inner = *errmsg;
    vek_asprintf(errmsg, "Could not parse %s: %s", line->key, inner);
    vek_free(inner);
  }
  return rv;
}

char *typed_var_encode(const void *value, const var_type_def_t *def) {
  if (BUG(!def))
    return nullptr;
  vek_assert(def->fns->encode);
  return def->fns->encode(value, def->params);
}

config_line_t *typed_var_kvencode(const char *key, const void *value,
                                  const var_type_def_t *def) {
  if (BUG(!def))
    return nullptr;
  if (def->fns->kv_encode)
    return def->fns->kv_encode(key, value, def->params);
  char *text = typed_var_encode(value, def);
  // "No value" gives no line at all, which differs from a line with an empty value.
  if (!text)
    return nullptr;
  config_line_t *line = nullptr;
  config_line_append(&line, key, text);
  // The text may be a password, so it is wiped here and after the fall-backs below.
  vek_str_wipe_and_free(text);
  return line;
}

void typed_var_free(void *target, const var_type_def_t *def) {
  if (BUG(!def))
    return;
  if (def->fns->clear)
    def->fns->clear(target, def->params);
}

int typed_var_copy(void *dest, const void *src, const var_type_def_t *def) {
  if (BUG(!def))
    return -1;
  if (def->fns->copy)
    return def->fns->copy(dest, src, def->params);
  // Without a copy operation, the value travels as text: encoded from the source, then assigned to
  // the destination.
  char *text = typed_var_encode(src, def);
  // A source with no value has nothing to parse, so the destination is emptied and the copy counts
  // as a success.
  if (!text) {
    typed_var_free(dest, def);
    return 0;
  }
  char *msg = nullptr;
  int rv = typed_var_assign(dest, text, &msg, def);
  // Any type that leaves out copy must be able to parse its own encoding. A failure here points to
  // a mismatch between the two operations, not to bad user input.
  if (BUG(rv < 0)) {
    log_warn(LD_BUG, "Encoded value %s was not parseable as a %s: %s",
             escaped(text), def->name, msg ? msg : "");
  }
  vek_str_wipe_and_free(text);
  vek_free(msg);
  return rv;
}

bool typed_var_eq(const void *a, const void *b, const var_type_def_t *def) {
  if (BUG(!def))
    return false;
  if (def->fns->eq)
    return def->fns->eq(a, b, def->params);
  char *ea = typed_var_encode(a, def);
  char *eb = typed_var_encode(b, def);
  // Two values without text are equal; one with and one without are not.
  bool same = (!ea && !eb) || (ea && eb && !strcmp(ea, eb));
  vek_str_wipe_and_free(ea);
  vek_str_wipe_and_free(eb);
  return same;
}

bool typed_var_ok(const void *value, const var_type_def_t *def) {
  if (BUG(!def))
    return false;
  if (def->fns->ok)
    return def->fns->ok(value, def->params);
  // A type with no check accepts every value.
  return true;
}

void typed_var_mark_fragile(void *target, const var_type_def_t *def) {
  if (BUG(!def))
    return;
  // Types without this operation, such as the dependent line lists, are left as they are.
  if (def->fns->mark_fragile)
    def->fns->mark_fragile(target, def->params);
}
