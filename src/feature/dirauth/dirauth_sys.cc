// Subsystem row of the directory authority: it owns the
// "dirauth_options_t" block, registers the authority's periodic jobs and
// frees the voting state at exit.
#include "feature/dirauth/dirauth_sys.h"

#include "feature/dirauth/bwauth.h"
#include "feature/dirauth/dirauth_options.h"
#include "feature/dirauth/dirauth_periodic.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/keypin.h"
#include "feature/dirauth/process_descs.h"
#include "feature/dirauth/voting_schedule.h"

namespace {

int subsys_dirauth_initialize(void) {
  dirauth_register_periodic_events();
  return 0;
}

void subsys_dirauth_shutdown(void) {
  dirserv_free_fingerprint_list();
  dirvote_free_all();
  dirserv_clear_measured_bw_cache();
  keypin_close_journal();
  dirauth_sched_clear();
  dirauth_options_forget();
}

}  // namespace

const subsys_fns_t sys_dirauth = {
    .name = "dirauth",
    .location = "src/feature/dirauth/dirauth_sys.cc",
    .supported = true,
    .level = 70,
    .initialize = subsys_dirauth_initialize,
    .shutdown = subsys_dirauth_shutdown,
    .options_format = &dirauth_options_fmt,
    .set_options = dirauth_set_options,
};
