#include "feature/api/vek_api_internal.h"

#include <unistd.h>

#include <cstdlib>

void vek_main_configuration_free(vek_main_configuration_t *cfg) {
  if (!cfg)
    return;
  for (int i = 0; i < cfg->argc_owned; ++i)
    free(cfg->argv_owned[i]);
  free(cfg->argv_owned);
  if (cfg->owning_controller_socket >= 0)
    close(cfg->owning_controller_socket);
  free(cfg);
}
