// Early initialisation and the normal run. Only reading the command line
// exists so far; the modules that vek_init sets up and the main loop
// arrive with their subsystems.
#include "app/main/main.h"

#include <cstdio>

#include "app/config/config.h"
#include "lib/log/log.h"

int vek_init(int argc, char **argv) {
  int r = options_init_from_vekrc(argc, argv);
  if (r < 0) {
    log_err(LD_CONFIG, "Reading config failed--see warnings above.");
    return -1;
  }
  return r > 0 ? 1 : 0;
}

int run_vek_main_loop(void) {
  fprintf(stderr, "The main loop is not part of this build of vek yet.\n");
  return -1;
}
