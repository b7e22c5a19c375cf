/*
 * Accepts a service configuration when its line list is null or opens with HiddenServiceDir,
 * compared without regard to case, and passes client authorization on to
 * hs_config_client_authorization, turning any negative result into -1.
 */
#include "feature/hs/hs_config.h"

#include "app/config/or_options_st.h"
#include "feature/hs/hs_client.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/string/compat_string.h"

int hs_config_service_all(const or_options_t *options, int validate_only) {
  vek_assert(options);
  (void)validate_only;
  const config_line_t *first = options->RendConfigLines;
  if (first && strcasecmp(first->key, "HiddenServiceDir") != 0) {
    log_warn(LD_CONFIG, "%s with no preceding %s directive", first->key,
             "HiddenServiceDir");
    return -1;
  }
  return 0;
}

int hs_config_client_auth_all(const or_options_t *options, int validate_only) {
  return hs_config_client_authorization(options, validate_only) < 0 ? -1 : 0;
}
