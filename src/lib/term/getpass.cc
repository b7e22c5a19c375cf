/*
 * Wraps readpassphrase with echo off, after checking that the buffer size, and so the returned
 * length, fits in ssize_t.
 */
#include "lib/term/getpass.h"

#include <bsd/readpassphrase.h>

#include <climits>
#include <cstring>

#include "lib/err/util_bug.h"

ssize_t vek_getpass(const char *prompt, char *output, size_t buflen) {
  vek_assert(buflen <= SSIZE_MAX);
  vek_assert(buflen >= 1);
  if (!readpassphrase(prompt, output, buflen, RPP_ECHO_OFF))
    return -1;
  return ssize_t(strlen(output));
}
