// The end of the process: what the normal run leaves behind is saved or
// removed (vek_cleanup), then every module frees its global state in
// order (vek_free_all). Modules that do not exist yet add their clean-up
// here as they arrive.
#include "app/main/shutdown.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "app/config/control_cookie.h"
#include "app/config/datadir_lock.h"
#include "app/config/statefile.h"
#include "app/main/signals.h"
#include "core/mainloop/mainloop.h"
#include "feature/client/addressmap.h"
#include "core/mainloop/mainloop_pubsub.h"
#include "lib/evloop/timers.h"
#include "lib/fs/userdb.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/subsysmgr/subsysmgr.h"

void vek_remove_file(const char *filename) {
  if (!filename)
    return;
  if (unlink(filename) != 0 && errno != ENOENT) {
    log_warn(LD_FS, "Couldn't unlink %s: %s", filename, strerror(errno));
  }
}

void vek_free_all(int postfork) {
  (void)postfork;
  addressmap_free_all();
  signals_free_all();
  mainloop_free_all();
  control_cookie_free_all();
  config_free_all();
  or_state_free_all();
  vek_getpwnam(nullptr);
  vek_mainloop_disconnect_pubsub();
  release_lockfile();
  subsystems_shutdown();
}

void vek_cleanup(void) {
  const or_options_t *options = get_options();
  if (options->command == CMD_RUN) {
    const time_t now = time(nullptr);
    vek_remove_file(options->PidFile);
    vek_remove_file(options->ControlPortWriteToFile);
    char *cookie = get_controller_cookie_file_name();
    vek_remove_file(cookie);
    vek_free(cookie);
    if (or_state_loaded()) {
      or_state_mark_dirty(get_or_state(), 0);
      or_state_save(now);
    }
  }
  timers_shutdown();
  vek_free_all(0);
}
