// Subsystem row of the error handling module.
#include "lib/err/vekerr_sys.h"

#include "lib/err/backtrace.h"
#include "lib/err/vekerr.h"
#include "lib/version/vek_version.h"

namespace {

// Brackets the error module's lifetime: start-up installs the crash handler and, only if that
// succeeds, resets error output to stderr; shutdown restores the default signal actions, then
// syncs the error descriptors.
int subsys_vekerr_initialize(void) {
  if (configure_backtrace_handler(get_version()) < 0)
    return -1;
  vek_log_reset_sigsafe_err_fds();
  return 0;
}

void subsys_vekerr_shutdown(void) {
  clean_up_backtrace_handler();
  vek_log_flush_sigsafe_err_fds();
}

}  // namespace

const subsys_fns_t sys_vekerr = {
    .name = "err",
    .location = "src/lib/err/vekerr_sys.cc",
    .supported = true,
    .level = -99,
    .initialize = subsys_vekerr_initialize,
    .shutdown = subsys_vekerr_shutdown,
};
