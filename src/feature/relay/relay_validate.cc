#include "feature/relay/relay_validate.h"

namespace {

int accept_all(const or_options_t *, or_options_t *, char **msg) {
  *msg = nullptr;
  return 0;
}

}  // namespace

int options_validate_relay_os(const or_options_t *old_options,
                              or_options_t *options, char **msg) {
  return accept_all(old_options, options, msg);
}
int options_validate_relay_info(const or_options_t *old_options,
                                or_options_t *options, char **msg) {
  return accept_all(old_options, options, msg);
}
int options_validate_publish_server(const or_options_t *old_options,
                                    or_options_t *options, char **msg) {
  return accept_all(old_options, options, msg);
}
int options_validate_relay_padding(const or_options_t *old_options,
                                   or_options_t *options, char **msg) {
  return accept_all(old_options, options, msg);
}
int options_validate_relay_bandwidth(const or_options_t *old_options,
                                     or_options_t *options, char **msg) {
  return accept_all(old_options, options, msg);
}
int options_validate_relay_accounting(const or_options_t *old_options,
                                      or_options_t *options, char **msg) {
  return accept_all(old_options, options, msg);
}
int options_validate_relay_mode(const or_options_t *old_options,
                                or_options_t *options, char **msg) {
  return accept_all(old_options, options, msg);
}
int options_validate_relay_testing(const or_options_t *old_options,
                                   or_options_t *options, char **msg) {
  return accept_all(old_options, options, msg);
}
