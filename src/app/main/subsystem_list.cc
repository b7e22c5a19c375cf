// Every subsystem of the daemon, in non-decreasing level order. Rows whose
// module has not been written yet stand here without hooks, with their
// final name, level, location and supported flag, until their module
// defines them.
#include "app/main/subsystem_list.h"

#include <iterator>

#include "core/mainloop/mainloop_sys.h"
#include "core/or/conflux/conflux_sys.h"
#include "core/or/dos/dos_sys.h"
#include "core/or/or_sys.h"
#include "feature/control/btrack_sys.h"
#include "feature/dirauth/dirauth_sys.h"
#include "feature/hs/hs_sys.h"
#include "feature/metrics/metrics_sys.h"
#include "feature/relay/relay_sys.h"
#include "lib/compress/compress_sys.h"
#include "lib/crypt_ops/crypto_sys.h"
#include "lib/err/vekerr_sys.h"
#include "lib/evloop/evloop_sys.h"
#include "lib/log/log_sys.h"
#include "lib/net/network_sys.h"
#include "lib/process/process_sys.h"
#include "lib/thread/thread_sys.h"
#include "lib/time/time_sys.h"
#include "lib/tls/vektls_sys.h"
#include "lib/wallclock/wallclock_sys.h"

namespace {

// Windows process hardening and tracing are not part of this build.
constexpr subsys_fns_t sys_winprocess = {
    .name = "winprocess",
    .location = "src/lib/llharden/winprocess_sys.cc",
    .supported = false,
    .level = -100};
constexpr subsys_fns_t sys_tracing = {.name = "tracing",
                                      .location = "src/lib/trace/trace_stub.cc",
                                      .supported = false,
                                      .level = -85};

}  // namespace

const subsys_fns_t *const vek_subsystems[] = {
    &sys_winprocess, &sys_vekerr,  &sys_wallclock, &sys_logging,  &sys_threads,
    &sys_tracing,    &sys_time,    &sys_crypto,    &sys_compress, &sys_network,
    &sys_vektls,     &sys_evloop,  &sys_process,   &sys_mainloop, &sys_conflux,
    &sys_or,         &sys_dos,     &sys_relay,     &sys_hs,       &sys_btrack,
    &sys_dirauth,    &sys_metrics,
};

const unsigned n_vek_subsystems = unsigned(std::size(vek_subsystems));
