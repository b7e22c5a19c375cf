// Checking "key=value" strings.
#include "lib/encoding/keyval.h"

#include <string.h>

#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"

// Only the first '=' matters: "k=" passes with an empty value and "a=b=c" passes too, while "=v"
// fails for its empty key.
int string_is_key_value(int severity, const char *string) {
  vek_assert(string);
  // Two bytes is the least that can pass, as in "k=".
  if (strlen(string) < 2) {
    vek_log(severity, LD_GENERAL, "'%s' is too short to be a k=v value.",
            escaped(string));
    return 0;
  }
  const char *equals = strchr(string, '=');
  if (!equals) {
    vek_log(severity, LD_GENERAL, "'%s' is not a k=v value.", escaped(string));
    return 0;
  }
  if (equals == string) {
    vek_log(severity, LD_GENERAL, "'%s' is not a valid k=v value.",
            escaped(string));
    return 0;
  }
  return 1;
}
