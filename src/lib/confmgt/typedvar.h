// Dispatch of the value-type operations (var_type_def_st.h), with the
// fall-backs of a type that leaves an operation out: line operations go
// through parse and encode, copy and equality through encode and parse.
//
// Every function takes the value's address and its type definition. A
// null definition is a non-fatal bug report, answered with -1, null or
// false; a type without parse or encode is a fatal assertion. Messages
// (*errmsg) are new strings for the caller. Main thread only.
#pragma once

struct config_line_t;
struct var_type_def_t;

// Clears the target, then parses TEXT into it. 0 or -1.
int typed_var_assign(void *target, const char *text, char **errmsg,
                     const var_type_def_t *def);
// Takes LINE: the type's line parser, else clear and parse of its value
// with "Could not parse <key>: <message>" on failure. 0 or -1.
int typed_var_kvassign(void *target, const config_line_t *line, char **errmsg,
                       const var_type_def_t *def);
// The value as a new string, or null for "no value".
char *typed_var_encode(const void *value, const var_type_def_t *def);
// The value as new lines keyed KEY, or null for "no value".
config_line_t *typed_var_kvencode(const char *key, const void *value,
                                  const var_type_def_t *def);
// Frees what the value holds.
void typed_var_free(void *target, const var_type_def_t *def);
// Deep copy of SRC into DEST. 0 or -1.
int typed_var_copy(void *dest, const void *src, const var_type_def_t *def);
bool typed_var_eq(const void *a, const void *b, const var_type_def_t *def);
bool typed_var_ok(const void *value, const var_type_def_t *def);
void typed_var_mark_fragile(void *target, const var_type_def_t *def);
