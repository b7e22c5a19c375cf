#include "lib/sandbox/sandbox.h"

#include "lib/log/log.h"

sandbox_cfg_t *sandbox_cfg_new(void) { return nullptr; }

int sandbox_init(sandbox_cfg_t *) {
  log_warn(LD_GENERAL,
           "Currently, sandboxing is only implemented on Linux. The feature "
           "is disabled on your platform.");
  return 0;
}

int sandbox_is_active(void) { return 0; }

int sandbox_cfg_allow_open_filename(sandbox_cfg_t **, const char *) {
  return 0;
}
int sandbox_cfg_allow_openat_filename(sandbox_cfg_t **, const char *) {
  return 0;
}
int sandbox_cfg_allow_opendir_dirname(sandbox_cfg_t **, const char *) {
  return 0;
}
int sandbox_cfg_allow_stat_filename(sandbox_cfg_t **, const char *) {
  return 0;
}
int sandbox_cfg_allow_chown_filename(sandbox_cfg_t **, const char *) {
  return 0;
}
int sandbox_cfg_allow_chmod_filename(sandbox_cfg_t **, const char *) {
  return 0;
}
int sandbox_cfg_allow_rename(sandbox_cfg_t **, const char *, const char *) {
  return 0;
}
