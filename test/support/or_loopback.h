// Test helper: this process's own ORPort on 127.0.0.1 (a port the system
// picks), opened by the daemon's listener code from an "ORPort" line of a
// bridge (no relay keys: the links it launches do not authenticate), with
// TLS contexts made from a fresh RSA identity key, and the "orconn"
// messages recorded. Links launched to it and the links it accepts all
// live in this process and move only while the test runs loop passes,
// each wait bounded. The destructor closes every connection, lets the end
// of the turn free them and their channels, and drops the TLS contexts.
// One at a time per process. Link vek_test_or_loopback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/or/channel/orconn_event.h"
#include "support/fresh_tls_contexts.h"

struct channel_t;
struct ed25519_public_key_t;
struct or_connection_t;
struct or_options_t;

// The bound of every wait.
inline constexpr int OR_LOOPBACK_WAIT_MS = 10000;

class or_loopback {
 public:
  or_loopback();
  ~or_loopback();
  or_loopback(const or_loopback &) = delete;
  or_loopback &operator=(const or_loopback &) = delete;

  // Whether the ORPort is open and the TLS contexts exist.
  bool ok() const { return port_ != 0 && tls_->ok(); }
  uint16_t port() const { return port_; }
  // The installed options (owned by the options module while installed).
  or_options_t *options();
  // The RSA identity key the contexts were made from, and its digest.
  crypto_pk_t *identity_key() const { return tls_->identity_key(); }
  const char *identity_digest() const { return tls_->identity_digest(); }

  // A new outgoing channel to our own ORPort, for the relay RSA_DIGEST
  // (20 bytes) with Ed25519 identity ED_ID (may be null); null when the
  // launch failed.
  channel_t *launch(const char *rsa_digest,
                    const ed25519_public_key_t *ed_id = nullptr);

  // Runs loop passes until DONE holds or TIMEOUT_MS went by; whether it
  // held. Every pass runs what is ready and waits at most a few
  // milliseconds for more.
  static bool run_until(const std::function<bool()> &done,
                        int timeout_ms = OR_LOOPBACK_WAIT_MS);
  // Runs N passes that do not wait.
  static void run_passes(int n);

  // The OR connections of the connection array not marked for close that
  // we accepted / launched, in array order.
  static std::vector<or_connection_t *> accepted();
  static std::vector<or_connection_t *> launched();

  // The "orconn" state messages published since the fixture began (or
  // since clear_states), in order, and those of the connection GID.
  static const std::vector<orconn_state_msg_t> &states();
  static std::vector<uint8_t> states_of(uint64_t gid);
  static void clear_states();

 private:
  std::unique_ptr<fresh_tls_contexts> tls_;
  uint16_t port_ = 0;
  or_options_t *previous_options_ = nullptr;
};
