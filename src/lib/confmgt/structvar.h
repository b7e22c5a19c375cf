// Access to one typed member of a configuration object, and to the magic
// number of an object: the value-type operations (typedvar.h) applied to
// the member's address, with the member's type taken from its type_def
// or, when that is null, from its built-in type number.
//
// A null object or declaration is a fatal assertion; so is a wrong magic
// number. Main thread only.
#pragma once

#include <cstdint>

#include "lib/confmgt/conftypes.h"

struct config_line_t;

// Writes / checks the magic number that DECL declares (nothing for a
// declaration without magic).
void struct_set_magic(void *object, const struct_magic_decl_t *decl);
void struct_check_magic(const void *object, const struct_magic_decl_t *decl);

// The address of MEMBER inside OBJECT.
void *struct_get_mptr(void *object, const struct_member_t *member);
const void *struct_get_ptr(const void *object, const struct_member_t *member);

void struct_var_free(void *object, const struct_member_t *member);
// Copies the member of SRC into DEST: 0 or -1.
int struct_var_copy(void *dest, const void *src, const struct_member_t *member);
bool struct_var_eq(const void *a, const void *b, const struct_member_t *member);
bool struct_var_ok(const void *object, const struct_member_t *member);
// Assigns LINE to the member: 0, or -1 with a new message in *errmsg.
int struct_var_kvassign(void *object, const config_line_t *line, char **errmsg,
                        const struct_member_t *member);
// The member as new lines keyed by its name, or null for no value.
config_line_t *struct_var_kvencode(const void *object,
                                   const struct_member_t *member);
void struct_var_mark_fragile(void *object, const struct_member_t *member);

const char *struct_var_get_name(const struct_member_t *member);
// The type's display name / flags; null / 0 for an unknown type number.
const char *struct_var_get_typename(const struct_member_t *member);
uint32_t struct_var_get_flags(const struct_member_t *member);
