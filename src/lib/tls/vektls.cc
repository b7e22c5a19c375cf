// One-time set-up of the library's TLS part, the link between library
// connections and sessions, the result-code texts, and the subsystem row.
#include "lib/tls/vektls.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cerrno>

#include "lib/err/util_bug.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/vektls_st.h"
#include "lib/tls/vektls_sys.h"

namespace {

// Set as the last step of vek_tls_init, so later calls skip the set-up; nothing sets this flag or
// the slot index below back.
bool tls_library_is_initialized = false;
int vek_tls_object_ex_data_index = -1;

// Indexed by code minus VEK_TLS_ERROR_MISC, so the order must follow the constants from -9 up to
// -1: -7 gives index 2, "connection refused".
constexpr const char *kErrorTexts[] = {
    "misc error",       "unexpected close", "connection refused",
    "connection reset", "host unreachable", "connection timed out",
    "closed",           "want to read",     "want to write",
};

void subsys_vektls_shutdown(void) { vek_tls_free_all(); }

}  // namespace

void vek_tls_init(void) {
  // Stands before the early return, so repeated calls drain stray errors too.
  check_no_tls_errors();
  if (tls_library_is_initialized)
    return;
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  vek_tls_allocate_vek_tls_object_ex_data_index();
  tls_library_is_initialized = true;
}

void vek_tls_allocate_vek_tls_object_ex_data_index(void) {
  // A second index would make vek_tls_get_by_ssl miss sessions stored under the first.
  if (vek_tls_object_ex_data_index != -1)
    return;
  vek_tls_object_ex_data_index = CRYPTO_get_ex_new_index(
      CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, nullptr);
  vek_assert(vek_tls_object_ex_data_index != -1);
}

int vek_tls_get_ex_data_index(void) { return vek_tls_object_ex_data_index; }

vek_tls_t *vek_tls_get_by_ssl(const SSL *ssl) {
  auto *result = static_cast<vek_tls_t *>(
      SSL_get_ex_data(ssl, vek_tls_object_ex_data_index));
  // Null passes through for a connection with no session in its slot; anything else must carry the
  // magic.
  if (result)
    vek_assert(result->magic == VEK_TLS_MAGIC);
  return result;
}

const char *vek_tls_err_to_string(int err) {
  if (err >= 0)
    return "[Not an error.]";
  // The internal catch results -10 and -11 end here too, which keeps the table index within 0 to
  // 8.
  if (err < VEK_TLS_ERROR_MISC)
    return "(unknown error code)";
  return kErrorTexts[err - VEK_TLS_ERROR_MISC];
}

vek_tls_result_t vek_errno_to_tls_error(int e) {
  switch (e) {
    case ENETUNREACH:
    case EHOSTUNREACH:
      return VEK_TLS_ERROR_NO_ROUTE;
    case ECONNRESET:
      return VEK_TLS_ERROR_CONNRESET;
    case ETIMEDOUT:
      return VEK_TLS_ERROR_TIMEOUT;
    case ECONNREFUSED:
      return VEK_TLS_ERROR_CONNREFUSED;
    // Zero and unlisted errors land here, so a socket failure never looks like success or a retry
    // request.
    default:
      return VEK_TLS_ERROR_MISC;
  }
}

// C++ requires these designated initializers to keep the field order of subsys_fns_t.
const subsys_fns_t sys_vektls = {
    .name = "vektls",
    .location = "src/lib/tls/vektls.cc",
    .supported = false,
    .level = -50,
    .initialize = nullptr,
    .add_pubsub = nullptr,
    .prefork = nullptr,
    .postfork = nullptr,
    .thread_cleanup = nullptr,
    .shutdown = subsys_vektls_shutdown,
    .options_format = nullptr,
    .state_format = nullptr,
    .set_options = nullptr,
    .set_state = nullptr,
    .flush_state = nullptr,
    .get_metrics = nullptr,
};
