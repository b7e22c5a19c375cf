// Bytes from a transport proxy into an Extended ORPort connection whose
// cookie is known. With the first byte odd the harness first plays an
// honest proxy through the handshake, so that the rest reaches the
// command phase; else every byte is the proxy's. The second byte sets how
// many bytes arrive per read. The connection either waits, is marked for
// close, or has sent OKAY with a transport name set.
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/conn_type.h"
#include "core/or/channel/or_connection_st.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/relay/ext_orport.h"
#include "lib/buf/buffers.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/net/socket.h"
#include "support/event_base.h"
#include "support/process_options.h"

namespace {

std::string take_output(or_connection_t *conn) {
  std::string out(buf_datalen(conn->base_.outbuf), '\0');
  buf_get_bytes(conn->base_.outbuf, out.data(), out.size());
  return out;
}

int feed(or_connection_t *conn, const std::string &bytes) {
  buf_add(conn->base_.inbuf, bytes.data(), bytes.size());
  return connection_ext_or_process_inbuf(conn);
}

// The honest proxy's side of the handshake; false when it failed.
bool authenticate(or_connection_t *conn) {
  take_output(conn);
  const std::string nonce(EXT_OR_PORT_AUTH_NONCE_LEN, 'n');
  if (feed(conn, std::string(1, char(EXT_OR_AUTHTYPE_SAFECOOKIE)) + nonce) < 0)
    return false;
  const std::string reply = take_output(conn);
  fuzz_require(reply.size() == 64, "no server hash and nonce");
  const std::string msg = std::string(EXT_OR_PORT_AUTH_CLIENT_LABEL) + nonce +
                          reply.substr(EXT_OR_PORT_AUTH_HASH_LEN);
  char hash[DIGEST256_LEN];
  crypto_hmac_sha256(hash, reinterpret_cast<const char *>(ext_or_auth_cookie()),
                     EXT_OR_PORT_AUTH_COOKIE_LEN, msg.data(), msg.size());
  if (feed(conn, std::string(hash, sizeof(hash))) < 0)
    return false;
  fuzz_require(take_output(conn) == std::string(1, '\1'), "honest hash refused");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  char tmpl[] = "/tmp/vek-fuzz-extor-XXXXXX";
  if (!mkdtemp(tmpl))
    abort();
  install_process_options(tmpl);
  if (crypto_early_init() < 0 || init_ext_or_cookie_authentication(true) < 0)
    abort();
  ensure_event_base();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const fuzz_input_t rest = fuzz_split(input.rest.data(), input.rest.size());
  const size_t chunk = rest.selector ? rest.selector : 1;
  const std::string text = rest.text();
  int fds[2];
  if (vek_socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
    abort();
  or_connection_t *conn = or_connection_new(CONN_TYPE_EXT_OR, AF_UNIX);
  conn->base_.s = fds[0];
  conn->base_.address = vek_strdup("127.0.0.1");
  vek_addr_parse(&conn->base_.addr, "127.0.0.1");
  connection_add(&conn->base_);
  connection_ext_or_start_auth(conn);
  bool open = !(input.selector & 1) || authenticate(conn);
  for (size_t at = 0; open && at < text.size(); at += chunk)
    open = feed(conn, text.substr(at, chunk)) == 0;
  fuzz_require(open != bool(conn->base_.marked_for_close),
               "a failure must close, and only a failure");
  if (conn->base_.state == EXT_OR_CONN_STATE_FLUSHING)
    fuzz_require(conn->ext_or_transport_name != nullptr, "OKAY without name");
  connection_free_all();
  vek_close_socket(fds[1]);
  return 0;
}
