// The relay's own router descriptor and extra-info document: building,
// signing and publishing them, and the RSA keys they need (the identity
// key, the client TLS identity, the onion keys), which live until
// router_free_all. Main thread only.
//
// Not built yet: no descriptor is built and no RSA key is loaded or made;
// init_keys starts a client and refuses a relay, and the identity key is
// only what set_server_identity_key was given.
#pragma once

struct crypto_pk_t;
struct networkstatus_t;
struct or_options_t;

// Loads or creates every key the role OPTIONS gives needs. 0, or -1 on
// failure (logged). Now: 0 for a client (a client needs no relay key);
// -1 with an error log in server mode or for the key-expiration command.
int init_keys(const or_options_t *options);

// True when the TLS identity key for links this process opens exists.
// Now: always false.
bool client_identity_key_is_set(void);

// Installs KEY (owned from now on) as the relay's RSA identity key,
// freeing the previous one.
void set_server_identity_key(crypto_pk_t *key);
// The relay's RSA identity key (borrowed), or null when none is set.
crypto_pk_t *get_server_identity_key(void);
// True when the RSA identity key is set.
bool server_identity_key_is_set(void);

// True while the descriptor still publishes the MyFamily list beside the
// family certificates, judged by CONSENSUS (may be null). Now: true.
bool should_publish_family_list(const networkstatus_t *consensus);

// Forgets the warnings already given about the relay's configuration
// (family names), so a reload gives them again. Now: none are kept.
void router_reset_warnings(void);

// Frees the relay keys, the current descriptor and extra-info at exit.
// Now: the identity key is all there is to free.
void router_free_all(void);
