// The body of a directory answer: whether it reads like a document, and
// undoing its compression, trusting neither the label nor the first bytes
// alone.
#include <cctype>
#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dirclient_response.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"

namespace {

// Shorter bodies are never plausible documents.
constexpr size_t kPlausibleLen = 32;

// The length is compared first, so memcmp does not read past a body shorter than the prefix.
bool starts_with(const char *body, size_t len, const char *prefix) {
  const size_t n = strlen(prefix);
  return len >= n && !memcmp(body, prefix, n);
}

const char *method_name(compress_method_t method) {
  const char *name = compression_method_get_human_name(method);
  // The name goes straight into "%s" log formats, so a method without one is reported as a bug and
  // replaced by the name of UNKNOWN_METHOD.
  if (BUG(!name))
    return compression_method_get_human_name(UNKNOWN_METHOD);
  return name;
}

// An anonymous request must not be told apart by the methods this build
// happens to support: only the ones every build has.
bool allowed_for_anonymous(compress_method_t method) {
  return (method == NO_METHOD || method == GZIP_METHOD ||
          method == ZLIB_METHOD) &&
         vek_compress_supports_method(method);
}

// The refusal is logged here, so callers just return -1. UNKNOWN_METHOD is refused as well, not
// being among the allowed methods.
bool refuse_for_anonymous(bool anonymous, compress_method_t method) {
  if (!anonymous || allowed_for_anonymous(method))
    return false;
  log_fn(get_protocol_warning_severity_level(), LD_HTTP,
         "Received a %s HTTP response, which is not allowed for anonymous "
         "directory requests.",
         method_name(method));
  return true;
}

// The decompressed body, or null. The identity method decompresses
// nothing: a body labelled uncompressed is worth guessing about.
char *try_uncompress(const char *body, size_t len, size_t *out_len,
                     compress_method_t method, bool allow_partial,
                     int severity) {
  // Null for the identity method makes the caller go on to the guessed method, which is how a
  // compressed body with a missing or wrong label still gets decompressed.
  if (method == NO_METHOD || !vek_compress_supports_method(method))
    return nullptr;
  char *out = nullptr;
  // The flag passed is the inverse of ALLOW_PARTIAL: it demands a complete stream, so a truncated
  // one fails unless partial answers are accepted.
  if (vek_uncompress(&out, out_len, body, len, method, !allow_partial,
                     severity) < 0)
    return nullptr;
  return out;
}

}  // namespace

bool response_body_is_plausible(const char *body, size_t len,
                                int dir_purpose) {
  if (len == 0)
    return true;
  if (len < kPlausibleLen)
    return false;
  // Microdescriptors are judged by this prefix alone; printable text that starts differently does
  // not pass for them.
  if (dir_purpose == DIR_PURPOSE_FETCH_MICRODESC)
    return starts_with(body, len, "onion-key");
  if (starts_with(body, len, "router") ||
      starts_with(body, len, "network-status"))
    return true;
  // Other documents pass when their first 32 bytes are printable or white space. The length check
  // above keeps the loop inside the body, and the cast matters because isprint and isspace are
  // undefined for negative char values.
  for (size_t i = 0; i < kPlausibleLen; ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (!isprint(c) && !isspace(c))
      return false;
  }
  return true;
}

int dir_client_decompress_response_body(char **body, size_t *body_len,
                                        const char *source, int dir_purpose,
                                        compress_method_t declared,
                                        bool anonymous, bool allow_partial) {
  const bool plausible =
      response_body_is_plausible(*body, *body_len, dir_purpose);
  // Plain text labelled as plain is the one case that returns before any guessing. Plausible text
  // labelled as compressed goes on, since the label may be right.
  if (plausible && declared == NO_METHOD)
    return 0;

  const int warn_severity = get_protocol_warning_severity_level();
  const compress_method_t guessed =
      detect_compression_method(*body, *body_len);
  const char *guessed_name = (guessed == UNKNOWN_METHOD && !plausible)
                                 ? "confusing binary junk"
                                 : method_name(guessed);
  const bool agree = declared == guessed && declared != UNKNOWN_METHOD;
  // This affects just the log text; whether a second attempt is made is decided further down.
  const bool try_both = declared != NO_METHOD && guessed != NO_METHOD &&
                        (declared != guessed || declared == UNKNOWN_METHOD);
  log_fn(agree ? LOG_DEBUG : warn_severity, LD_HTTP,
         "HTTP body from %s was labeled as %s, %s it seems to be %s.%s",
         source, method_name(declared), declared == guessed ? "and" : "but",
         guessed_name, try_both ? "  Trying both." : "");

  // The label is checked before any decompression, so an anonymous request fails on a forbidden
  // label even when the body is readable text.
  if (refuse_for_anonymous(anonymous, declared))
    return -1;
  size_t out_len = 0;
  char *out = try_uncompress(*body, *body_len, &out_len, declared,
                             allow_partial, warn_severity);
  bool tried_guessed = false;
  if (!out) {
    // The guess has to pass the same test as the label. For an anonymous request whose label did
    // not work, an UNKNOWN_METHOD guess therefore ends in -1, plausible body or not.
    if (refuse_for_anonymous(anonymous, guessed))
      return -1;
    if (guessed != declared && vek_compress_supports_method(guessed)) {
      tried_guessed = true;
      out = try_uncompress(*body, *body_len, &out_len, guessed,
                           allow_partial, LOG_INFO);
    }
  }
  // A plausible body that nothing could decompress is not an error: it is kept as received and 0
  // is returned. The static limiter is shared by all connections and limits this warning to one
  // per hour.
  if (!out && !plausible) {
    static ratelim_t warning_limit = ratelim_init(3600);
    log_fn_ratelim(&warning_limit, LOG_WARN, LD_HTTP,
                   "Unable to decompress HTTP body (tried %s%s%s, on %s).",
                   method_name(declared), tried_guessed ? " and " : "",
                   tried_guessed ? method_name(guessed) : "", source);
    return -1;
  }
  if (out) {
    // The old body is released only once its replacement exists, so on every other path the caller
    // still owns the original. Afterwards it owns the new one through the same pointer.
    vek_free(*body);
    *body = out;
    *body_len = out_len;
  }
  return 0;
}
