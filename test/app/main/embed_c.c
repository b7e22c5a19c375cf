/* An embedding program written in C: it must compile against the public
 * header alone and link against the daemon's C entry points. Each check
 * returns 0, or the line of the first check that failed. */
#include "feature/api/vek_api.h"

#include <poll.h>
#include <string.h>
#include <unistd.h>

#define CHECK(cond) \
  do {              \
    if (!(cond))    \
      return __LINE__; \
  } while (0)

int embed_c_handle_checks(void) {
  CHECK(vek_main_configuration_set_command_line(NULL, 0, NULL) == -1);
  CHECK(vek_main_configuration_setup_control_socket(NULL) == -1);
  vek_main_configuration_free(NULL);
  CHECK(strcmp(vek_api_get_provider_version(), "vek 0.4.9.18") == 0);

  vek_main_configuration_t *cfg = vek_main_configuration_new();
  CHECK(cfg != NULL);
  int mine = vek_main_configuration_setup_control_socket(cfg);
  CHECK(mine >= 0);
  CHECK(vek_main_configuration_setup_control_socket(cfg) == -1);
  /* The daemon's end is open while the handle lives: nothing to read... */
  struct pollfd pfd = {mine, POLLIN, 0};
  CHECK(poll(&pfd, 1, 0) == 0);
  vek_main_configuration_free(cfg);
  /* ...and freeing the handle closes it: our end sees end of file. */
  char c;
  CHECK(read(mine, &c, 1) == 0);
  close(mine);
  return 0;
}

int embed_c_run(int argc, char **argv) {
  vek_main_configuration_t *cfg = vek_main_configuration_new();
  if (!cfg)
    return -100;
  vek_main_configuration_set_command_line(cfg, argc, argv);
  int status = vek_run_main(cfg);
  vek_main_configuration_free(cfg);
  return status;
}
