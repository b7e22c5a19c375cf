// The process entry and command dispatch: the one road both the program
// and an embedding application take through start-up, and the exit status
// of every branch of it.
#include "app/main/main.h"

#include <event2/event.h>
#include <event2/util.h>

#include <cstdio>
#include <cstring>

#include "app/config/config.h"
#include "app/main/oneshot.h"
#include "app/main/sandbox_filter.h"
#include "app/main/shutdown.h"
#include "app/main/subsystem_list.h"
#include "core/mainloop/mainloop_pubsub.h"
#include "feature/api/vek_api_internal.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/resolve.h"
#include "lib/pubsub/pubsub_builder.h"
#include "lib/sandbox/sandbox.h"
#include "lib/subsysmgr/subsysmgr.h"

namespace {

// The caller's arguments followed by the handle's owned ones; the array
// (not the strings) is owned by the caller and freed with vek_free.
char **build_argv(const vek_main_configuration_t *cfg, int *argc_out) {
  int argc = cfg->argc + cfg->argc_owned;
  auto **argv = static_cast<char **>(vek_calloc(size_t(argc), sizeof(char *)));
  for (int i = 0; i < cfg->argc; ++i)
    argv[i] = cfg->argv[i];
  for (int i = 0; i < cfg->argc_owned; ++i)
    argv[cfg->argc + i] = cfg->argv_owned[i];
  *argc_out = argc;
  return argv;
}

int run_command(const or_options_t *options) {
  switch (options->command) {
    case CMD_RUN:
      return run_vek_main_loop();
    case CMD_LIST_FINGERPRINT:
      return do_list_fingerprint(options);
    case CMD_HASH_PASSWORD:
      return do_hash_password(options);
    case CMD_VERIFY_CONFIG:
      return do_verify_config(options);
    case CMD_DUMP_CONFIG:
      return do_dump_config(options);
    case CMD_KEYGEN:
      return do_keygen(options);
    case CMD_KEYGEN_FAMILY:
      return do_keygen_family(options);
    case CMD_KEY_EXPIRATION:
      return do_key_expiration(options);
    case CMD_IMMEDIATE:
      break;
  }
  log_warn(LD_BUG, "Illegal command number %d: internal error.",
           int(options->command));
  return -1;
}

// Starts the sandbox for the normal run. 0, or -1 when it cannot start.
int start_sandbox(const or_options_t *options) {
  sandbox_cfg_t *cfg = sandbox_init_filter(options);
  const int r = sandbox_init(cfg);
  sandbox_cfg_free(cfg);
  if (r < 0)
    return -1;
  vek_make_getaddrinfo_cache_active();
  char urandom[] = "/dev/urandom";
  evutil_secure_rng_set_urandom_device_file(urandom);
  return 0;
}

}  // namespace

void pubsub_install(void) {
  pubsub_builder_t *builder = pubsub_builder_new();
  int r = subsystems_add_pubsub(builder);
  vek_assert(r == 0);
  r = vek_mainloop_connect_pubsub(builder);  // consumes the builder
  vek_assert(r == 0);
}

void pubsub_connect(void) {
  if (get_options()->command != CMD_RUN)
    return;
  vek_mainloop_connect_pubsub_events();
  vek_mainloop_set_delivery_strategy("orconn", DELIVERY_IMMEDIATE);
  vek_mainloop_set_delivery_strategy("ocirc", DELIVERY_IMMEDIATE);
}

int vek_run_main(const vek_main_configuration_t *cfg) {
  subsystems_set_table(vek_subsystems, n_vek_subsystems);
  // libevent's allocations then fail fatally like the daemon's own.
  event_set_mem_functions(vek_malloc_, vek_realloc_, vek_free_);
  subsystems_init();
  init_protocol_warning_severity_level();

  int argc;
  char **argv = build_argv(cfg, &argc);
  pubsub_install();

  int r = vek_init(argc, argv);
  if (r != 0) {
    vek_free_all(0);
    vek_free(argv);
    return r < 0 ? -1 : 0;
  }
  pubsub_connect();
  const or_options_t *options = get_options();
  if (options->Sandbox && options->command == CMD_RUN &&
      start_sandbox(options) < 0) {
    vek_free(argv);
    log_err(LD_BUG, "Failed to create syscall sandbox filter");
    vek_free_all(0);
    return -1;
  }
  int result = run_command(options);
  vek_cleanup();
  vek_free(argv);
  return result;
}

int vek_main(int argc, char *argv[]) {
  vek_main_configuration_t *cfg = vek_main_configuration_new();
  if (!cfg) {
    puts("INTERNAL ERROR: Allocation failure. Cannot proceed");
    return 1;
  }
  vek_main_configuration_set_command_line(cfg, argc, argv);
  int result = vek_run_main(cfg);
  vek_main_configuration_free(cfg);
  return result;
}
