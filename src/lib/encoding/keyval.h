// Checking "key=value" strings (pluggable-transport arguments and the
// like). Any thread.
#pragma once

// 1 when string is "k=v" with a non-empty key; otherwise logs why at
// severity (in LD_GENERAL) and returns 0. string must not be NULL.
int string_is_key_value(int severity, const char *string);
