// Key-value lines: space-separated items "key=value", bare values or bare
// keys as the flags allow, with quoting where a value needs it. Encoded
// from and decoded to config_line_t lists. Reentrant; any thread.
#pragma once

#include "lib/encoding/confline.h"

// Flags (a bit set). OMIT_KEYS and OMIT_VALS exclude each other.
// Values may be C-style quoted (parse: unescape_string; encode: values that
// need it are quoted with esc_for_log).
inline constexpr unsigned KVLINE_QUOTED = 1u << 0;
inline constexpr unsigned KVLINE_OMIT_KEYS = 1u << 1;  // bare value, key ""
inline constexpr unsigned KVLINE_OMIT_VALS = 1u << 2;  // bare key, value ""
// Parse only: quoted values follow the control protocol (decode_qstring).
inline constexpr unsigned KVLINE_QSTRING = 1u << 3;
// Encode only: values are written as they are, never quoted.
inline constexpr unsigned KVLINE_RAW = 1u << 4;

// A new string of the lines' items separated by single blanks, or NULL when
// the lines cannot be encoded under flags. An empty list gives "".
char *kvline_encode(const config_line_t *line, unsigned flags);
// A new list of the items of line in order, or NULL for a parse failure
// and for a line without items.
config_line_t *kvline_parse(const char *line, unsigned flags);
