// No descriptor is built and no RSA key is made yet: the identity key is
// the one that was installed, and a relay refuses to start.
#include "feature/relay/router.h"

#include "app/config/or_options_st.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"

namespace {

crypto_pk_t *server_identitykey = nullptr;

// A client holds no relay key; the key-expiration command reads the
// relay's keys whatever the role.
bool needs_relay_keys(const or_options_t *options) {
  return server_mode(options) || options->command == CMD_KEY_EXPIRATION;
}

}  // namespace

int init_keys(const or_options_t *options) {
  if (!needs_relay_keys(options))
    return 0;
  log_err(LD_GENERAL, "Relay keys are not available in this build.");
  return -1;
}

bool client_identity_key_is_set(void) { return false; }

void set_server_identity_key(crypto_pk_t *key) {
  crypto_pk_free(server_identitykey);
  server_identitykey = key;
}

crypto_pk_t *get_server_identity_key(void) { return server_identitykey; }

bool server_identity_key_is_set(void) { return server_identitykey != nullptr; }

bool should_publish_family_list(const networkstatus_t *) { return true; }

void router_reset_warnings(void) {}

void router_free_all(void) { crypto_pk_free(server_identitykey); }
