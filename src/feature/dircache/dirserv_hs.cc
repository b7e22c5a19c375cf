// Onion-service descriptors at an onion-service directory: fetches and
// uploads arrive only over anonymous circuits, one request per circuit; a
// served descriptor is counted as downloaded when its connection closes.
#include <cstring>

#include "core/mainloop/connection.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/dos/dos.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "feature/dircache/dirserv_internal.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_ident.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/string/parse_int.h"

namespace {

// Both prefixes are skipped by their length without being checked again. The dispatchers guarantee
// them: directory_handle_post compares the first 8 characters, and the GET table has a row for the
// second.
constexpr char kHsPrefix[] = "/vek/hs/";
constexpr char kHsGetPrefix[] = "/vek/hs/3/";

// The relay-side circuit of CONN's linked stream may carry one
// onion-service directory request: the first sets its flag, a second
// closes the circuit unanswered. False when nothing may be written.
bool hsdir_request_allowed_on_circuit(dir_connection_t *conn) {
  // Both callers have already turned away connections that are not anonymous, so reaching this
  // branch means a caller skipped its check.
  if (BUG(!connection_dir_is_anonymous(conn))) {
    write_short_http_response(conn, 503, "Rejecting single hop HSDir request");
    return false;
  }
  // The partner and its circuit are used without null checks. This relies on the callers running
  // connection_dir_is_gone first, which on a linked connection vouches for both.
  const edge_connection_t *edge = CONST_TO_EDGE_CONN(conn->base_.linked_conn);
  circuit_t *on = edge->on_circuit;
  or_circuit_t *circ = TO_OR_CIRCUIT(on);
  if (circ->hsdir_request_seen) {
    dos_note_begindir_hsdir_rejected();
    circuit_mark_for_close(on, END_CIRC_REASON_VEKPROTOCOL);
    return false;
  }
  // The flag is set before the outcome is known and is shared by fetches and uploads, so even a
  // request that ends in 404 or 400 uses up the circuit.
  circ->hsdir_request_seen = 1;
  return true;
}

// 200 when URL is "/vek/hs/3/publish" and the cache takes BODY, else 400.
int handle_post_hs_descriptor(const char *url, const char *body) {
  vek_assert(url && body);
  // For "/vek/hs/3/publish", p points at "3/publish" and slash at "/publish". A URL without a
  // second part, such as "/vek/hs/3", has no slash left and gets 400.
  const char *p = url + strlen(kHsPrefix);
  const char *slash = strchr(p, '/');
  if (!slash)
    return 400;
  // The version is copied out so that the number parser sees a string that ends before the slash.
  const std::string version(p, size_t(slash - p));
  int ok = 0;
  const long v = vek_parse_long(version.c_str(), 10, 0, INT32_MAX, &ok,
                                nullptr);
  if (!ok || v != HS_VERSION_THREE || strcmp(slash, "/publish") != 0)
    return 400;
  if (hs_cache_store_as_dir(body) < 0)
    return 400;
  log_info(LD_REND, "Publish request for HS descriptor handled "
                    "successfully.");
  return 200;
}

}  // namespace

// Checks the connection, claims the circuit's single request, and only then looks in the cache, so
// a refused request never reaches the cache.
int handle_get_hs_descriptor_v3(dir_connection_t *conn,
                                const get_handler_args_t *args) {
  if (connection_dir_is_gone(conn))
    return 0;
  if (!connection_dir_is_anonymous(conn)) {
    write_short_http_response(conn, 503,
                              "Rejecting single hop HS v3 descriptor request");
    return 0;
  }
  if (!hsdir_request_allowed_on_circuit(conn))
    return 0;
  const char *query = args->url + strlen(kHsGetPrefix);
  const char *desc = nullptr;
  // desc points into the cache's own text. It is copied to the output buffer at once and not freed
  // here.
  if (hs_cache_lookup_as_dir(HS_VERSION_THREE, query, &desc) <= 0) {
    write_short_http_response(conn, 404, "Not found");
    return 0;
  }
  const size_t len = strlen(desc);
  write_http_response_header_impl(conn, long(len), "text/plain", "identity",
                                  nullptr, 0);
  connection_write_to_buf(desc, len, &conn->base_);
  ed25519_public_key_t blinded;
  // The identifier is attached only after a descriptor has been written, so a 404 leaves nothing
  // to be counted on close. Any earlier identifier is freed first, as the connection owns it.
  if (ed25519_public_from_base64(&blinded, query) == 0) {
    hs_ident_dir_conn_free(conn->hs_ident);
    conn->hs_ident = hs_ident_server_dir_conn_new(&blinded);
  }
  return 0;
}

void post_hs_descriptor(dir_connection_t *conn, const char *url,
                        const char *body) {
  if (connection_dir_is_gone(conn))
    return;
  if (!connection_dir_is_anonymous(conn)) {
    write_short_http_response(conn, 503,
                              "Rejecting single hop HS descriptor post");
    return;
  }
  if (!hsdir_request_allowed_on_circuit(conn))
    return;
  // A null body becomes an empty string because handle_post_hs_descriptor asserts that it has one;
  // the cache then decides about the empty text.
  const int status = handle_post_hs_descriptor(url, body ? body : "");
  write_short_http_response(conn, status,
                            status == 200 ? "HS descriptor stored successfully."
                                          : "Invalid HS descriptor. Rejected.");
}
