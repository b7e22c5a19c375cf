/*
 * Keeps one borrowed pointer to the installed option block: dos_set_options replaces it,
 * dos_options_forget clears it, and dos_get_options asserts that it is set, so installing must
 * precede any read.
 */
#include "core/or/dos/dos_options.h"

#include "core/or/dos/dos_options_st_vars.h"
#include "lib/err/util_bug.h"

namespace {

const dos_options_t *global_dos_options = nullptr;

}  // namespace

const config_format_t dos_options_fmt = config_block_format<dos_options_t>(
    "dos_options_t", DOS_OPTIONS_MAGIC, dos_options_vars_);

int dos_set_options(void *block) {
  global_dos_options = static_cast<const dos_options_t *>(block);
  return 0;
}

void dos_options_forget(void) { global_dos_options = nullptr; }

const dos_options_t *dos_get_options(void) {
  vek_assert(global_dos_options);
  return global_dos_options;
}
