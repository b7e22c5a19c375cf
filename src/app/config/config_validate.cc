// options_validate_cb: the rules a new options object must pass, run stage
// by stage in their fixed order; the first failing rule decides the
// message.
#include "app/config/config_validate.h"

#include <cstdarg>

#include "app/config/config_validate_internal.h"
#include "app/config/or_options_fmt.h"
#include "app/config/or_options_st.h"
#include "lib/confmgt/confmgt.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

// Returning the constant -1 lets a rule end with "return validation_error(...)". An earlier *msg
// is overwritten without being freed, so a caller must stop at the first failure.
int validation_error(char **msg, const char *text) {
  *msg = vek_strdup(text);
  return -1;
}

int validation_errorf(char **msg, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vek_vasprintf(msg, fmt, ap);
  va_end(ap);
  return -1;
}

int options_validate_cb(const void *old_options_, void *options_, char **msg) {
  const auto *old_options = static_cast<const or_options_t *>(old_options_);
  auto *options = static_cast<or_options_t *>(options_);
  if (old_options)
    config_check_toplevel_magic(get_options_mgr(), old_options);
  config_check_toplevel_magic(get_options_mgr(), options);
  vek_assert(msg);
  *msg = nullptr;

  // Starts zeroed and is passed to the setup and proxies stages only, carrying what they share
  // within this one run.
  validation_state_t state{};
  // The || chain stops at the first failing stage. Order matters beyond the message: stages also
  // fill derived fields in options, which later ones may read.
  if (validate_stage_setup(old_options, options, &state, msg) < 0 ||
      validate_stage_client(old_options, options, msg) < 0 ||
      validate_stage_circuits(old_options, options, msg) < 0 ||
      validate_stage_proxies(options, &state, msg) < 0 ||
      validate_stage_lines(old_options, options, msg) < 0 ||
      validate_stage_testing(old_options, options, msg) < 0)
    return -1;
  return options_validate_scheduler(options, msg);
}
