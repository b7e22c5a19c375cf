// The least command line: the informational commands that need nothing
// but the option namespace and the subsystem table. Reading configuration
// files arrives with the full command line.
#include <cstdio>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_fmt.h"
#include "lib/confmgt/confmgt.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/subsysmgr/subsysmgr.h"

namespace {

bool has_argument(int argc, char **argv, const char *name) {
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], name))
      return true;
  }
  return false;
}

}  // namespace

void list_vekrc_options(void) {
  smartlist_t *vars = config_mgr_list_vars(get_options_mgr());
  for (const auto *var : smartlist_items<const config_var_t>(vars)) {
    if (config_var_is_settable(var))
      printf("%s\n", var->member.name);
  }
  smartlist_free(vars);
}

void list_deprecated_options(void) {
  smartlist_t *names = config_mgr_list_deprecated_vars(get_options_mgr());
  for (const char *name : smartlist_items<const char>(names))
    printf("%s\n", name);
  smartlist_free(names);
}

int options_init_from_vekrc(int argc, char **argv) {
  if (has_argument(argc, argv, "--list-vekrc-options")) {
    list_vekrc_options();
    return 1;
  }
  if (has_argument(argc, argv, "--list-deprecated-options")) {
    list_deprecated_options();
    return 1;
  }
  if (has_argument(argc, argv, "--dbg-dump-subsystem-list")) {
    subsystems_dump_list();
    return 1;
  }
  fprintf(stderr,
          "This build of vek cannot read its configuration yet; the only "
          "commands it answers are --list-vekrc-options, "
          "--list-deprecated-options and --dbg-dump-subsystem-list.\n");
  return -1;
}
