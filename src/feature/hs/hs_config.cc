#include "feature/hs/hs_config.h"

#include "app/config/or_options_st.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_service.h"
#include "feature/hs/hs_service_map.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/compat_string.h"

int hs_config_service_all(const or_options_t *options, int validate_only) {
  vek_assert(options);
  const config_line_t *first = options->HiddenServiceOptions;
  if (first && strcasecmp(first->key, "HiddenServiceDir") != 0) {
    log_warn(LD_CONFIG, "%s with no preceding %s directive", first->key,
             "HiddenServiceDir");
    return -1;
  }
  smartlist_t *services = smartlist_new();
  config_line_t *rest = config_lines_dup(first);
  int ret = 0;
  while (rest) {
    config_line_t *block = rest;
    rest = config_lines_partition(block, "HiddenServiceDir");
    ret = hs_config_service_block(options, block, services);
    config_free_lines(block);
    if (ret < 0)
      break;
  }
  config_free_lines(rest);
  if (ret < 0 || validate_only) {
    hs_service_list_free(services);
    return ret;
  }
  hs_service_stage_services(services);
  smartlist_free(services);
  return 0;
}

int hs_config_client_auth_all(const or_options_t *options, int validate_only) {
  return hs_config_client_authorization(options, validate_only) < 0 ? -1 : 0;
}
