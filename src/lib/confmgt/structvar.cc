// Typed members and magic numbers of configuration objects.
#include "lib/confmgt/structvar.h"

#include <cstring>

#include "lib/confmgt/type_defs.h"
#include "lib/confmgt/typedvar.h"
#include "lib/err/util_bug.h"

namespace {

bool has_magic(const struct_magic_decl_t *decl) {
  // One non-zero field is enough, so a magic number at offset 0 still counts as long as its value
  // or type name is set.
  return decl->typename_ || decl->magic_val || decl->magic_offset;
}

const var_type_def_t *get_type_def(const struct_member_t *member) {
  // The explicit definition wins over the number. CONFIG_TYPE_EXTENDED is one past the built-in
  // table, so a member with that type and no type_def gets null here.
  if (member->type_def)
    return member->type_def;
  return lookup_type_def(member->type);
}

}  // namespace

void struct_set_magic(void *object, const struct_magic_decl_t *decl) {
  vek_assert(decl);
  vek_assert(object);
  if (!has_magic(decl))
    return;
  // The char cast makes the offset count bytes, and memcpy writes the number without assuming that
  // the address is aligned for a uint32_t.
  memcpy(static_cast<char *>(object) + decl->magic_offset, &decl->magic_val,
         sizeof(uint32_t));
}

void struct_check_magic(const void *object, const struct_magic_decl_t *decl) {
  vek_assert(decl);
  vek_assert(object);
  if (!has_magic(decl))
    return;
  uint32_t found = 0;
  memcpy(&found, static_cast<const char *>(object) + decl->magic_offset,
         sizeof(uint32_t));
  vek_assertf(found == decl->magic_val,
              "Bad magic number on purported %s object. Expected %ux but "
              "got %ux.",
              decl->typename_, decl->magic_val, found);
}

void *struct_get_mptr(void *object, const struct_member_t *member) {
  vek_assert(object);
  // An offset of 16 gives the address 16 bytes into the object. Rows from config_var_obsolete have
  // offset 0, so for them this is the start of the object and not a value of their own.
  return static_cast<char *>(object) + member->offset;
}

const void *struct_get_ptr(const void *object, const struct_member_t *member) {
  vek_assert(object);
  return static_cast<const char *>(object) + member->offset;
}

void struct_var_free(void *object, const struct_member_t *member) {
  typed_var_free(struct_get_mptr(object, member), get_type_def(member));
}

// One member descriptor serves both sides, so dest and src must have the same layout.
int struct_var_copy(void *dest, const void *src,
                    const struct_member_t *member) {
  return typed_var_copy(struct_get_mptr(dest, member),
                        struct_get_ptr(src, member), get_type_def(member));
}

bool struct_var_eq(const void *a, const void *b,
                   const struct_member_t *member) {
  return typed_var_eq(struct_get_ptr(a, member), struct_get_ptr(b, member),
                      get_type_def(member));
}

bool struct_var_ok(const void *object, const struct_member_t *member) {
  return typed_var_ok(struct_get_ptr(object, member), get_type_def(member));
}

// The caller has already chosen the member; line->key is not compared with its name here.
int struct_var_kvassign(void *object, const config_line_t *line, char **errmsg,
                        const struct_member_t *member) {
  return typed_var_kvassign(struct_get_mptr(object, member), line, errmsg,
                            get_type_def(member));
}

config_line_t *struct_var_kvencode(const void *object,
                                   const struct_member_t *member) {
  // The key is the name from the table, so an option set through an abbreviation is written back
  // under its full name.
  return typed_var_kvencode(member->name, struct_get_ptr(object, member),
                            get_type_def(member));
}

// For types that use fragile_list_mark this sets the bit that makes the next plain line replace
// the list instead of adding to it.
void struct_var_mark_fragile(void *object, const struct_member_t *member) {
  typed_var_mark_fragile(struct_get_mptr(object, member), get_type_def(member));
}

const char *struct_var_get_name(const struct_member_t *member) {
  return member->name;
}

const char *struct_var_get_typename(const struct_member_t *member) {
  const var_type_def_t *def = get_type_def(member);
  return def ? def->name : nullptr;
}

uint32_t struct_var_get_flags(const struct_member_t *member) {
  const var_type_def_t *def = get_type_def(member);
  // An unknown type adds no flags, so the result can be combined with the row's own flags without
  // a null check.
  return def ? def->flags : 0;
}
