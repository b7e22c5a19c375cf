// Subsystem row of the main loop. Its hooks (periodic events, the
// "mainloop_state" state format) arrive with the main loop itself.
#include "core/mainloop/mainloop_sys.h"

const subsys_fns_t sys_mainloop = {
    .name = "mainloop",
    .location = "src/core/mainloop/mainloop_sys.cc",
    .supported = true,
    .level = 5,
};
