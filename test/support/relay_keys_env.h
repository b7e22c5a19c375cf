// Test helper: this process set up as a public relay with every key the
// link handshake reads (RSA identity, TLS contexts whose server context
// serves both directions, Ed25519 master, signing, link and authentication
// certificates, the RSA cross-certificate) in a temporary key directory,
// and a TLS session pair on loopback made from those contexts. The
// installed options are swapped in for the object's lifetime. It is awake
// (the first hibernation decision is made), as a started relay is. Link
// vek_test_relay.
#pragma once

#include <ctime>
#include <string>

#include "support/temp_dir.h"

struct or_options_t;
struct vek_tls_t;

class relay_keys_env {
 public:
  // With BRIDGE the relay is a bridge (not a public relay).
  explicit relay_keys_env(bool bridge = false);
  ~relay_keys_env();
  relay_keys_env(const relay_keys_env &) = delete;
  relay_keys_env &operator=(const relay_keys_env &) = delete;

  bool ok() const { return ok_; }
  or_options_t *options() { return options_; }
  const time_t now = time(nullptr);

 private:
  temp_dir dir_;
  or_options_t *options_ = nullptr;
  or_options_t *previous_ = nullptr;
  bool ok_ = false;
};
