// The embedding handle. Everything here uses the C library's allocator
// and reports a failed allocation by its result: a failure here must never
// abort the program that embeds the daemon.
#include "feature/api/vek_api_internal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/version/vek_version.h"

namespace {

// The command line of a handle nobody gave one.
char default_program_name[] = "vek";
char *default_argv[] = {default_program_name, nullptr};

// Appends a copy of ARG to CFG's owned arguments. On allocation failure
// the argument is simply not added: the handle stays consistent.
void add_owned_arg(vek_main_configuration_t *cfg, const char *arg) {
  char *copy = strdup(arg);
  if (!copy)
    return;
  auto **grown = static_cast<char **>(
      realloc(cfg->argv_owned, sizeof(char *) * size_t(cfg->argc_owned + 1)));
  if (!grown) {
    free(copy);
    return;
  }
  grown[cfg->argc_owned++] = copy;
  cfg->argv_owned = grown;
}

}  // namespace

vek_main_configuration_t *vek_main_configuration_new(void) {
  auto *cfg = static_cast<vek_main_configuration_t *>(
      calloc(1, sizeof(vek_main_configuration_t)));
  if (!cfg)
    return nullptr;
  cfg->argc = 1;
  cfg->argv = default_argv;
  cfg->owning_controller_socket = -1;
  return cfg;
}

int vek_main_configuration_set_command_line(vek_main_configuration_t *cfg,
                                            int argc, char **argv) {
  if (!cfg)
    return -1;
  cfg->argc = argc;
  cfg->argv = argv;
  return 0;
}

int vek_main_configuration_setup_control_socket(
    vek_main_configuration_t *cfg) {
  if (!cfg || cfg->owning_controller_socket >= 0)
    return -1;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
    return -1;
  char number[32];
  snprintf(number, sizeof(number), "%d", fds[1]);
  add_owned_arg(cfg, "__OwningControllerFD");
  add_owned_arg(cfg, number);
  cfg->owning_controller_socket = fds[1];
  return fds[0];
}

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

const char *vek_api_get_provider_version(void) {
  // Built once, without the heap: an embedder may call this at any time.
  static const auto text = [] {
    std::array<char, 64> buf{};
    snprintf(buf.data(), buf.size(), "vek %s", get_version());
    return buf;
  }();
  return text.data();
}
