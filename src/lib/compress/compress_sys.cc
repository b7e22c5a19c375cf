// The compression subsystem row.
#include "lib/compress/compress_sys.h"

#include "lib/compress/compress.h"

// Designated initializers must follow the declaration order of subsys_fns_t; a field left out
// takes its default.
const subsys_fns_t sys_compress = {
    .name = "compress",
    .location = "src/lib/compress/compress_sys.cc",
    .supported = true,
    .level = -55,
    .initialize = vek_compress_init,
};
