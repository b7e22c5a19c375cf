// Early initialisation (vek_init) and the start of the normal run
// (run_vek_main_loop).
#include "app/main/main.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "app/config/config_info.h"
#include "app/config/config_log.h"
#include "app/config/datadir.h"
#include "app/main/signals.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/cpuworker.h"
#include "core/mainloop/mainloop.h"
#include "core/or/padding/channelpadding.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/flow/congestion_control_flow.h"
#include "feature/client/addressmap.h"
#include "feature/client/predict_ports.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/keypin.h"
#include "feature/dirauth/shared_random.h"
#include "feature/dircache/consdiffmgr.h"
#include "feature/dirparse/routerparse.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_dos.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerlist.h"
#include "feature/relay/dns.h"
#include "feature/relay/router.h"
#include "feature/stats/bwhist.h"
#include "feature/stats/rephist.h"
#include "lib/compress/compress.h"
#include "lib/evloop/timers.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/osinfo/uname.h"
#include "lib/string/printf.h"
#include "lib/version/vek_version.h"

namespace {

// Stays 0 until the first statement of vek_init sets it, so get_time_of_process_start gives a real
// time only after that call.
time_t time_of_process_start = 0;

// Runs after vek_init has set up the default log, so the command line's quiet level already
// applies to these lines.
void log_banner(void) {
  char *libraries = get_runtime_libraries_summary();
  log_notice(LD_GENERAL, "Vek %s running on %s with %s.", get_version(),
             get_uname(), libraries);
  vek_free(libraries);
  log_notice(LD_GENERAL,
             "Vek can't help you if you use it wrong! Learn how to be safe "
             "before relying on it for anonymity: read the project's "
             "guidance on staying anonymous that came with this software.");
  // A substring test, so a version such as "1.2.3-alpha-dev" counts as unstable too.
  if (strstr(get_version(), "alpha") || strstr(get_version(), "beta")) {
    log_notice(LD_GENERAL,
               "This version is not a stable Vek release. Expect more bugs "
               "than usual.");
  }
}

void set_application_name(void) {
  char appname[256];
  vek_snprintf(appname, sizeof(appname), "Vek %s", get_version());
  log_set_application_name(appname);
}

// The modules without a subsystem row that the configuration may touch.
void init_modules_before_options(void) {
  rep_hist_init();
  bwhist_init();
  addressmap_init();
  hs_init();
}

// Defaults of the consensus parameters until a consensus is known, and the
// client-side state that starts empty.
void init_modules_after_options(void) {
  channelpadding_new_consensus_params(nullptr);
  circpad_new_consensus_params(nullptr);
  congestion_control_new_consensus_params(nullptr);
  flow_control_new_consensus_params(nullptr);
  circpad_machines_init();
  hs_dos_init();
  predicted_ports_init();
}

// Authorities pin relay keys in a journal: load it, then keep it open for
// appending. -1 (logged) when either fails.
int open_keypin_journal(void) {
  // The name is a heap string owned here. Both steps below fall through to the one vek_free
  // instead of returning early.
  char *fname = get_datadir_fname("key-pinning-journal");
  bool failed = false;
  // A failed load doesn't skip the open, so a single start reports both problems before the
  // function returns -1.
  if (keypin_load_journal(fname) < 0) {
    log_err(LD_DIR, "Error loading key-pinning journal: %s", strerror(errno));
    failed = true;
  }
  if (keypin_open_journal(fname) < 0) {
    log_err(LD_DIR, "Error opening key-pinning journal: %s", strerror(errno));
    failed = true;
  }
  vek_free(fname);
  return failed ? -1 : 0;
}

// Certificates, consensus and descriptors from the cache. -1 when the
// consensus or the descriptors cannot be reloaded.
int load_cached_directory_info(void) {
  // Missing certificates only cost a warning, while a failed reload of the consensus or the
  // descriptors below ends start-up.
  if (trusted_dirs_reload_certs() != 0) {
    log_warn(LD_DIR,
             "Couldn't load all cached v3 certificates. Starting anyway.");
  }
  if (router_reload_consensus_networkstatus() != 0)
    return -1;
  if (router_reload_router_list() != 0)
    return -1;
  directory_info_has_arrived(time(nullptr), 1, 0);
  return 0;
}

// Gives 0 when the subsystem came up, and also when it didn't but the options tolerate that. Only
// an untolerated failure gives -1, which prepare_main_loop passes on to stop the start.
int start_dns(const or_options_t *options) {
  if (dns_init() >= 0)
    return 0;
  if (options->ServerDNSAllowBrokenConfig) {
    log_warn(LD_GENERAL,
             "Couldn't set up any working nameservers. Network not up yet?  "
             "Will try again soon.");
    return 0;
  }
  log_err(LD_GENERAL,
          "Error initializing dns subsystem; exiting.  To retry instead, set "
          "the ServerDNSAllowBrokenResolvConf option.");
  return -1;
}

// Everything the normal run needs before the loop starts; -1 (logged) when
// start-up must stop.
int prepare_main_loop(const or_options_t *options) {
  // The second test runs only when no client identity key is set yet, so keys that are already in
  // place aren't initialised again.
  if (!client_identity_key_is_set() && init_keys() < 0) {
    log_err(LD_OR, "Error initializing keys; exiting");
    return -1;
  }
  connection_bucket_init(options);
  control_event_bootstrap(BOOTSTRAP_STATUS_STARTING, 0);
  // The role is tested first, so a process that is no v3 authority never loads or creates the
  // journal.
  if (authdir_mode_v3(options) && open_keypin_journal() < 0)
    return -1;
  // A leftover key-pinning entries file is never read: remove it whatever
  // the role.
  char *entries = get_datadir_fname("key-pinning-entries");
  // The result is ignored because the file is usually absent, and that is no error.
  unlink(entries);
  vek_free(entries);
  if (load_cached_directory_info() < 0)
    return -1;
  if (cpuworker_init() < 0)
    return -1;
  consdiffmgr_enable_background_compression();
  // As with the journal, only a v3 authority gets here, and a failure ends start-up.
  if (authdir_mode_v3(options) && sr_init(1) < 0)
    return -1;
  // DNS comes last, so its result is the result of the whole preparation.
  return start_dns(options);
}

}  // namespace

time_t get_time_of_process_start(void) { return time_of_process_start; }

// Returns 0 when the process is ready for run_vek_main_loop, -1 when the configuration failed, and
// 1 when reading the options ended with a positive result. In the last two cases the later modules
// are left uninitialised, so the main loop must not be started.
int vek_init(int argc, char **argv) {
  time_of_process_start = time(nullptr);
  vek_init_connection_lists();
  set_application_name();
  init_modules_before_options();

  // The quiet level is taken straight from the arguments, ahead of the full option parsing. The
  // banner and any complaint about the configuration are logged before the options exist, and they
  // must obey it already.
  const int quiet = config_cmdline_quiet_level(argc, argv);
  set_quiet_level(quiet);
  add_default_log_for_quiet_level(quiet);
  log_banner();
  vek_compress_log_init_warnings();

  const int r = options_init_from_vekrc(argc, argv);
  if (r < 0) {
    log_err(LD_CONFIG, "Reading config failed--see warnings above.");
    return -1;
  }
  // Any positive result is folded into 1, which keeps it distinct from both success and failure.
  if (r > 0)
    return 1;
  init_modules_after_options();
  // Tests the effective user, so a set-user-ID root binary is warned about as well. Start-up goes
  // on regardless.
  if (geteuid() == 0) {
    log_warn(LD_GENERAL,
             "You are running Vek as root. You don't need to, and you "
             "probably shouldn't.");
  }
  routerparse_init();
  return 0;
}

// Needs a vek_init that returned 0, since it reads the options set there. Signals, timers and
// main-loop events are set up before prepare_main_loop, whose modules may rely on them. It returns
// -1 if the preparation fails, otherwise whatever do_main_loop returns.
int run_vek_main_loop(void) {
  handle_signals();
  timers_initialize();
  initialize_mainloop_events();
  if (prepare_main_loop(get_options()) < 0)
    return -1;
  return do_main_loop();
}
