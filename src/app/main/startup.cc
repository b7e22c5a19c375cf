// Early initialisation (vek_init) and the start of the normal run
// (run_vek_main_loop).
#include "app/main/main.h"

#include <unistd.h>

#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "app/config/config_info.h"
#include "app/config/config_log.h"
#include "app/config/datadir.h"
#include "app/main/shutdown.h"
#include "app/main/signals.h"
#include "core/mainloop/mainloop.h"
#include "feature/control/control_events.h"
#include "lib/compress/compress.h"
#include "lib/evloop/timers.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/osinfo/uname.h"
#include "lib/string/printf.h"
#include "lib/version/vek_version.h"

namespace {

time_t time_of_process_start = 0;
int quiet_level = 0;

void log_banner(void) {
  char *libraries = get_runtime_libraries_summary();
  log_notice(LD_GENERAL, "Vek %s running on %s with %s.", get_version(),
             get_uname(), libraries);
  vek_free(libraries);
  log_notice(LD_GENERAL,
             "Vek can't help you if you use it wrong! Learn how to be safe "
             "before relying on it for anonymity: read the project's "
             "guidance on staying anonymous that came with this software.");
  if (strstr(get_version(), "alpha") || strstr(get_version(), "beta")) {
    log_notice(LD_GENERAL,
               "This version is not a stable Vek release. Expect more bugs "
               "than usual.");
  }
}

}  // namespace

int vek_init(int argc, char **argv) {
  time_of_process_start = time(nullptr);
  char *appname = nullptr;
  vek_asprintf(&appname, "Vek %s", get_version());
  log_set_application_name(appname);
  vek_free(appname);

  quiet_level = config_cmdline_quiet_level(argc, argv);
  set_quiet_level(quiet_level);
  add_default_log_for_quiet_level(quiet_level);
  log_banner();
  vek_compress_log_init_warnings();

  const int r = options_init_from_vekrc(argc, argv);
  if (r < 0) {
    log_err(LD_CONFIG, "Reading config failed--see warnings above.");
    return -1;
  }
  if (r > 0)
    return 1;
  if (geteuid() == 0) {
    log_warn(LD_GENERAL,
             "You are running Vek as root. You don't need to, and you "
             "probably shouldn't.");
  }
  return 0;
}

int run_vek_main_loop(void) {
  handle_signals();
  timers_initialize();
  control_event_bootstrap(BOOTSTRAP_STATUS_STARTING, 0);
  char *fname = get_datadir_fname("key-pinning-entries");
  unlink(fname);
  vek_free(fname);
  return do_main_loop();
}
