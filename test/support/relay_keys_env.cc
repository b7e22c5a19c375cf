/*
 * Installs fresh options for a relay, then creates its keys, TLS contexts and certificates under a
 * temporary directory. The destructor frees the key and TLS state before restoring the earlier
 * options.
 */
#include "support/relay_keys_env.h"

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/hibernate/hibernate.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/tls_test_util.h"

relay_keys_env::relay_keys_env(bool bridge) {
  tls_test::global_setup();
  options_ = options_new();
  options_init(options_);
  options_->command = CMD_RUN;
  options_->DataDirectory_ = vek_strdup(dir_.sub("data").c_str());
  options_->KeyDirectory_ = vek_strdup(dir_.sub("data/keys").c_str());
  options_->ORPort_set = 1;
  options_->BridgeRelay = bridge;
  previous_ = options_swap_global(options_);
  crypto_pk_t *id = tls_test::identity_key();
  // Each setter gets its own duplicate, since id is still needed for the TLS contexts below.
  set_server_identity_key(crypto_pk_dup_key(id));
  set_client_identity_key(crypto_pk_dup_key(id));
  // The chain stops at the first failure and its order matters: the link certificate needs the
  // Ed25519 keys and the TLS contexts.
  ok_ = vek_tls_context_init(VEK_TLS_CTX_IS_PUBLIC_SERVER, id, id,
                             7 * 86400) == 0 &&
        load_ed_keys(options_, now) >= 0 &&
        generate_ed_link_cert(options_, now, true) == 0;
  consider_hibernation(now);  // awake, as a started relay is
}

relay_keys_env::~relay_keys_env() {
  accounting_free_all();
  routerkeys_free_all();
  router_free_all();
  vek_tls_free_all();
  // Restored before ours are freed, so the global pointer never dangles.
  options_swap_global(previous_);
  or_options_free(options_);
}
