#include "feature/relay/relay_validate.h"

#include <cstring>

#include "app/config/or_options_st.h"
#include "feature/nodelist/nickname.h"
#include "feature/relay/routermode.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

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
  (void)old_options;
  *msg = nullptr;
  if (options->Nickname && !is_legal_nickname(options->Nickname)) {
    vek_asprintf(msg,
                 "Nickname '%s', nicknames must be between 1 and 19 "
                 "characters inclusive, and must contain only the characters "
                 "[a-zA-Z0-9].",
                 options->Nickname);
    return -1;
  }
  if (server_mode(options)) {
    if (!options->Nickname)
      options->Nickname = vek_strdup("Unnamed");
    if (!options->ContactInfo) {
      log_warn(LD_CONFIG,
               "Your ContactInfo config option is not set. Please strongly "
               "consider setting it, so we can contact you if your relay is "
               "misconfigured, end-of-life, or something else goes wrong. It "
               "is also possible that your relay might get rejected from the "
               "network due to a missing valid contact address.");
    }
  }
  if (options->ContactInfo &&
      !string_is_utf8(options->ContactInfo, strlen(options->ContactInfo))) {
    *msg = vek_strdup("ContactInfo config option must be UTF-8.");
    return -1;
  }
  return 0;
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
