#include "feature/dirauth/dirvote_build.h"

#include "lib/log/log.h"

char *dirvote_build_own_vote(const or_options_t *, crypto_pk_t *,
                             const authority_cert_t *) {
  log_warn(LD_DIR, "This authority cannot build its vote yet.");
  return nullptr;
}
