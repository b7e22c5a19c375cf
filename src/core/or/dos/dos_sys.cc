// Subsystem row of the DoS mitigation: it owns the "dos_options_t" block
// and keeps a borrowed pointer to the installed one.
#include "core/or/dos/dos_sys.h"

#include "core/or/dos/dos_options.h"

static int subsys_dos_initialize(void) { return 0; }

const subsys_fns_t sys_dos = {
    .name = "dos",
    .location = "src/core/or/dos/dos_sys.cc",
    .supported = true,
    .level = 21,
    .initialize = subsys_dos_initialize,
    .shutdown = dos_options_forget,
    .options_format = &dos_options_fmt,
    .set_options = dos_set_options,
};
