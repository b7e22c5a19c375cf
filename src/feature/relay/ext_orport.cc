// The Extended ORPort cookie and the authentication handshake that proves
// a proxy can read it.
#include "feature/relay/ext_orport.h"

#include <cstring>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/channel/or_connection_st.h"
#include "feature/relay/ext_orport_internal.h"
#include "lib/buf/buffers.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

namespace {

uint8_t *ext_or_auth_cookie_ = nullptr;  // owned; wiped when freed
// Tells whether the cookie may be used, separately from the pointer: turning authentication off
// clears this flag but keeps the bytes, so test the flag and not the pointer.
bool ext_or_auth_cookie_is_set = false;

// Result of one handshake step: done (go on with the buffered bytes),
// more bytes needed, or failed (the caller closes).
enum class step_t { done, wait, failed };

// HMAC-SHA256 keyed with the cookie over LABEL | client nonce | server
// nonce, into OUT.
void auth_hash(uint8_t *out, const char *label, const uint8_t *client_nonce,
               const uint8_t *server_nonce) {
  // 46 + 32 + 32 = 110 bytes. The different labels keep the server's hash from being replayed as
  // the client's, even though both cover the same nonces.
  uint8_t msg[EXT_OR_PORT_AUTH_LABEL_LEN + 2 * EXT_OR_PORT_AUTH_NONCE_LEN];
  memcpy(msg, label, EXT_OR_PORT_AUTH_LABEL_LEN);
  memcpy(msg + EXT_OR_PORT_AUTH_LABEL_LEN, client_nonce,
         EXT_OR_PORT_AUTH_NONCE_LEN);
  memcpy(msg + EXT_OR_PORT_AUTH_LABEL_LEN + EXT_OR_PORT_AUTH_NONCE_LEN,
         server_nonce, EXT_OR_PORT_AUTH_NONCE_LEN);
  crypto_hmac_sha256(reinterpret_cast<char *>(out),
                     reinterpret_cast<const char *>(ext_or_auth_cookie_),
                     EXT_OR_PORT_AUTH_COOKIE_LEN,
                     reinterpret_cast<const char *>(msg), sizeof(msg));
  memwipe(msg, 0, sizeof(msg));
}

step_t take_auth_type(or_connection_t *conn) {
  // Each step looks at the buffered length before it removes anything, so a wait leaves the input
  // untouched and the step can run again when more arrives.
  if (buf_datalen(conn->base_.inbuf) < 1)
    return step_t::wait;
  uint8_t type = 0;
  connection_buf_get_bytes(reinterpret_cast<char *>(&type), 1, &conn->base_);
  log_debug(LD_GENERAL, "Client wants us to use %d auth type", int(type));
  if (type != EXT_OR_AUTHTYPE_SAFECOOKIE)
    return step_t::failed;
  conn->base_.state = EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_NONCE;
  return step_t::done;
}

step_t take_client_nonce(or_connection_t *conn) {
  // Checked before any input is taken, because auth_hash reads the cookie without testing it.
  // Authentication may also have been switched off since this connection was accepted.
  if (!ext_or_auth_cookie_is_set) {
    log_warn(LD_BUG,
             "Extended ORPort authentication cookie was not set. That's "
             "weird since we should have done that on startup. This might "
             "be a Vek bug, please file a bug report. ");
    return step_t::failed;
  }
  if (buf_datalen(conn->base_.inbuf) < EXT_OR_PORT_AUTH_NONCE_LEN)
    return step_t::wait;
  uint8_t client_nonce[EXT_OR_PORT_AUTH_NONCE_LEN];
  uint8_t reply[EXT_OR_PORT_AUTH_HASH_LEN + EXT_OR_PORT_AUTH_NONCE_LEN];
  // The server nonce is generated directly inside the reply, which is the 32-byte hash followed by
  // the 32-byte nonce, 64 bytes in all.
  uint8_t *server_nonce = reply + EXT_OR_PORT_AUTH_HASH_LEN;
  connection_buf_get_bytes(reinterpret_cast<char *>(client_nonce),
                           sizeof(client_nonce), &conn->base_);
  crypto_rand(reinterpret_cast<char *>(server_nonce),
              EXT_OR_PORT_AUTH_NONCE_LEN);
  auth_hash(reply, EXT_OR_PORT_AUTH_SERVER_LABEL, client_nonce, server_nonce);
  vek_free(conn->ext_or_auth_hash);
  // The hash expected from the client is worked out now and kept on the connection, so neither
  // nonce has to be stored until the client replies.
  conn->ext_or_auth_hash =
      static_cast<uint8_t *>(vek_malloc(EXT_OR_PORT_AUTH_HASH_LEN));
  auth_hash(conn->ext_or_auth_hash, EXT_OR_PORT_AUTH_CLIENT_LABEL,
            client_nonce, server_nonce);
  connection_write_to_buf(reinterpret_cast<const char *>(reply),
                          sizeof(reply), &conn->base_);
  memwipe(reply, 0, sizeof(reply));
  memwipe(client_nonce, 0, sizeof(client_nonce));
  log_debug(LD_GENERAL, "Got client nonce, and sent our own nonce and hash.");
  conn->base_.state = EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_HASH;
  return step_t::done;
}

step_t take_client_hash(or_connection_t *conn) {
  if (buf_datalen(conn->base_.inbuf) < EXT_OR_PORT_AUTH_HASH_LEN)
    return step_t::wait;
  uint8_t hash[EXT_OR_PORT_AUTH_HASH_LEN];
  connection_buf_get_bytes(reinterpret_cast<char *>(hash), sizeof(hash),
                           &conn->base_);
  // A missing expected hash counts as a mismatch instead of being read.
  const bool legit = conn->ext_or_auth_hash &&
                     vek_memeq(hash, conn->ext_or_auth_hash, sizeof(hash));
  memwipe(hash, 0, sizeof(hash));
  // The expected hash is wiped and freed whatever the verdict, so it serves for one attempt only.
  if (conn->ext_or_auth_hash)
    memwipe(conn->ext_or_auth_hash, 0, EXT_OR_PORT_AUTH_HASH_LEN);
  vek_free(conn->ext_or_auth_hash);
  const char verdict = legit ? 1 : 0;
  // The proxy is told the verdict in a single byte, 1 for accepted and 0 for refused, before any
  // closing starts.
  connection_write_to_buf(&verdict, 1, &conn->base_);
  if (!legit) {
    log_warn(LD_GENERAL, "Incorrect client hash. Authentication failed.");
    // Marked here rather than by the caller so that the flush flag can be set along with it;
    // connection_ext_or_process_inbuf sees the mark and does not mark the connection again.
    connection_mark_for_close(&conn->base_);
    conn->base_.hold_open_until_flushed = 1;  // the 0x00 must reach it
    return step_t::failed;
  }
  log_debug(LD_GENERAL, "Got client's hash and it was legit.");
  conn->base_.state = EXT_OR_CONN_STATE_OPEN;
  return step_t::done;
}

// Runs the one step that fits the current state. A step that returns done has moved the state
// forward, which is what lets the caller's loop come to an end.
step_t auth_step(or_connection_t *conn) {
  switch (conn->base_.state) {
    case EXT_OR_CONN_STATE_AUTH_WAIT_AUTH_TYPE:
      return take_auth_type(conn);
    case EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_NONCE:
      return take_client_nonce(conn);
    case EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_HASH:
      return take_client_hash(conn);
    default:
      log_warn(LD_BUG,
               "Encountered unexpected connection state %d while trying to "
               "process Extended ORPort authentication data.",
               int(conn->base_.state));
      return step_t::failed;
  }
}

}  // namespace

char *get_ext_or_auth_cookie_file_name(const or_options_t *options) {
  const char *configured = options->ExtORPortCookieAuthFile;
  // An option set to an empty string counts as not set and falls through to the data directory.
  if (configured && *configured)
    return vek_strdup(configured);
  if (!options->DataDirectory_)
    return nullptr;
  char *fname = nullptr;
  vek_asprintf(&fname, "%s/extended_orport_auth_cookie",
               options->DataDirectory_);
  return fname;
}

int init_ext_or_cookie_authentication(bool enabled) {
  if (!enabled) {
    // The cookie bytes stay allocated until ext_orport_free_all; clearing the flag is enough to
    // make ext_or_auth_cookie return null and new handshakes fail.
    ext_or_auth_cookie_is_set = false;
    return 0;
  }
  const or_options_t *options = get_options();
  char *fname = get_ext_or_auth_cookie_file_name(options);
  if (!fname)
    return -1;
  // Both the cookie pointer and its flag are passed by address, so the shared helper fills them in
  // and its result is returned unchanged.
  const int r = init_cookie_authentication(
      fname, EXT_OR_PORT_AUTH_COOKIE_HEADER,
      EXT_OR_PORT_AUTH_COOKIE_HEADER_LEN, EXT_OR_PORT_AUTH_COOKIE_LEN,
      options->ExtORPortCookieAuthFileGroupReadable, &ext_or_auth_cookie_,
      &ext_or_auth_cookie_is_set);
  vek_free(fname);
  return r;
}

const uint8_t *ext_or_auth_cookie(void) {
  return ext_or_auth_cookie_is_set ? ext_or_auth_cookie_ : nullptr;
}

void ext_orport_free_all(void) {
  // The wipe has to come before the free, while the bytes still belong to this module.
  if (ext_or_auth_cookie_)
    memwipe(ext_or_auth_cookie_, 0, EXT_OR_PORT_AUTH_COOKIE_LEN);
  vek_free(ext_or_auth_cookie_);
  ext_or_auth_cookie_is_set = false;
}

int connection_ext_or_start_auth(or_connection_t *conn) {
  // Two bytes go out: the one supported type, then a closing 0.
  static constexpr char authtypes[] = {EXT_OR_AUTHTYPE_SAFECOOKIE, 0};
  log_debug(LD_GENERAL,
            "ExtORPort authentication: Sending supported authentication "
            "types");
  connection_write_to_buf(authtypes, sizeof(authtypes), &conn->base_);
  conn->base_.state = EXT_OR_CONN_STATE_AUTH_WAIT_AUTH_TYPE;
  return 0;
}

int connection_ext_or_process_inbuf(or_connection_t *conn) {
  // Relies on every handshake state being numbered below OPEN. The loop uses up what is buffered:
  // if the type byte and the nonce arrive together, 33 bytes, both steps run in one call and the
  // next one waits for the 32-byte hash.
  while (conn->base_.state < EXT_OR_CONN_STATE_OPEN) {
    const step_t step = auth_step(conn);
    if (step == step_t::wait)
      return 0;
    if (step == step_t::failed) {
      if (!conn->base_.marked_for_close)
        connection_mark_for_close(&conn->base_);
      return -1;
    }
  }
  // A state beyond OPEN takes no commands, so its input is left in the buffer.
  if (conn->base_.state != EXT_OR_CONN_STATE_OPEN)
    return 0;
  // Reached in the same call that completes the handshake, so commands sent right behind the
  // client's hash are not left waiting for further input.
  if (ext_or_process_commands(conn) < 0) {
    connection_mark_for_close(&conn->base_);
    return -1;
  }
  return 0;
}
