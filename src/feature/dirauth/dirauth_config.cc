// The authority's acts on new options. Voting, the stability history and
// the authority's statistics are not built yet, so nothing follows the
// options here.
#include "feature/dirauth/dirauth_config.h"

int options_act_dirauth(const or_options_t *old_options,
                        const or_options_t *options) {
  (void)old_options;
  (void)options;
  return 0;
}

int options_act_dirauth_stats(const or_options_t *old_options,
                              const or_options_t *options,
                              bool *print_notice_out) {
  (void)old_options;
  (void)options;
  (void)print_notice_out;
  return 0;
}

int options_act_dirauth_mtbf(const or_options_t *options) {
  (void)options;
  return 0;
}
