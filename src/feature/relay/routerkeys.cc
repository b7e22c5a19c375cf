// Without a relay key store, no key is ever held: every loader fails with
// one clear line, so that no caller goes on as if the keys existed.
#include "feature/relay/routerkeys.h"

#include <cstdio>
#include <cstring>

#include "app/config/or_options_st.h"
#include "feature/relay/routermode.h"
#include "lib/log/log.h"

namespace {

void log_no_keys(const char *which) {
  log_err(LD_GENERAL, "%s keys are not available in this build.", which);
}

}  // namespace

int load_ed_keys(const or_options_t *, time_t) {
  log_no_keys("Ed25519 relay");
  return -1;
}

int generate_ed_link_cert(const or_options_t *options, time_t, bool) {
  if (!server_mode(options))
    return 0;
  log_warn(LD_OR, "Can't get my x509 link cert.");
  return -1;
}

int load_family_id_keys(const or_options_t *options,
                        const networkstatus_t *) {
  if (!options->FamilyId)
    return 0;
  log_no_keys("Family ID");
  return -1;
}

const ed25519_public_key_t *get_master_identity_key(void) { return nullptr; }

int create_family_id_key(const char *, ed25519_public_key_t *) {
  log_no_keys("Family ID");
  return -1;
}

int log_cert_expiration(const or_options_t *options) {
  const char *arg = options->command_arg;
  if (!arg || strcmp(arg, "sign") != 0) {
    fprintf(stderr, "No valid argument to --key-expiration found!\n");
    fprintf(stderr, "Currently recognised arguments are: 'sign'\n");
    return -1;
  }
  const char *keydir = options->KeyDirectory_;
  log_warn(LD_OR,
           "Could not load signing key certificate from %s%sed25519_signing_"
           "cert, so we couldn't learn anything about certificate "
           "expiration.",
           keydir ? keydir : "", keydir ? "/" : "");
  return 1;
}

void routerkeys_free_all(void) {}

void routerkeys_register_with_sandbox(const or_options_t *options,
                                      sandbox_cfg_t **cfg) {
  (void)options;
  (void)cfg;
}
