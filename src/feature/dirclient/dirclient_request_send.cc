// Writing a directory request: the URL of each purpose, the Host line and
// the headers, onto the connection's output.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "feature/dirclient/dirclient_request_internal.h"
#include "feature/relay/router.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/nodelist/dir_server_st.h"
#include "feature/nodelist/dirlist.h"
#include "lib/compress/compress.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Squid refuses longer request URLs.
constexpr size_t MAX_PROXY_URL_LEN = 4095;
// The longest Host value we send.
constexpr size_t MAX_HOST_LEN = 127;
// Bytes of each authority's v3 identity named in a consensus URL.
constexpr size_t AUTHORITY_PREFIX_LEN = 3;

// The methods we accept, most preferred first.
constexpr compress_method_t kAcceptedMethods[] = {
    LZMA_METHOD, ZSTD_METHOD, ZLIB_METHOD, GZIP_METHOD, NO_METHOD};

// The value follows the order of kAcceptedMethods and skips what this build cannot decompress, so
// two builds can produce different lists. Without LZMA and Zstandard support, for example, it
// starts with the name of ZLIB_METHOD.
std::string accept_encoding_value() {
  std::string out;
  for (compress_method_t m : kAcceptedMethods) {
    if (!vek_compress_supports_method(m)) continue;
    if (!out.empty()) out += ", ";
    out += compression_method_get_name(m);
  }
  return out;
}

// "[addr]:port", the port left out when it is 80.
std::string host_text(const connection_t *conn) {
  std::string host = conn->address ? conn->address : "";
  // A colon inside the address means an IPv6 literal, which needs brackets so that its own colons
  // are not read as the port separator: "a::b" with port 9030 becomes "[a::b]:9030", and with port
  // 80 just "[a::b]". An empty address contains no colon, so host[0] is not examined for it.
  if (host.find(':') != std::string::npos && host[0] != '[')
    host = "[" + host + "]";
  if (conn->port != 80) {
    host += ':';  // not ":" + ...: g++ 12 warns falsely on that at -O3
    host += std::to_string(conn->port);
  }
  // The cap comes last, so it covers the brackets and the port as well as the address.
  if (host.size() > MAX_HOST_LEN) host.resize(MAX_HOST_LEN);
  return host;
}

// "-FLAVOR" (nothing for "ns") and the sorted identity prefixes of the v3
// authorities, joined by "+": "/vek/status-vote/current/consensus-F/A+B".
std::string consensus_url(const char *flavor) {
  std::vector<std::string> prefixes;
  for (auto *ds : smartlist_items<dir_server_t>(
           router_get_trusted_dir_servers())) {
    // The type is a bit mask, so an authority that also has other roles still counts here.
    if (!(ds->type & V3_DIRINFO)) continue;
    // Three bytes take six hexadecimal digits, and the seventh place holds the terminating NUL.
    char hex[2 * AUTHORITY_PREFIX_LEN + 1];
    base16_encode(hex, sizeof(hex), ds->v3_identity_digest,
                  AUTHORITY_PREFIX_LEN);
    prefixes.emplace_back(hex);
  }
  // Sorting makes the URL depend on the set of authorities and not on the order in which they are
  // listed, so clients with the same set ask for the same URL.
  std::sort(prefixes.begin(), prefixes.end());
  std::string url = "/vek/status-vote/current/consensus";
  if (flavor && strcmp(flavor, "ns") != 0) url += std::string("-") + flavor;
  url += "/";
  // The separator goes before each prefix but the first. With prefixes "222222" and "111111" and
  // flavor "microdesc" the result is
  // "/vek/status-vote/current/consensus-microdesc/111111+222222.z".
  for (size_t i = 0; i < prefixes.size(); ++i) {
    if (i) url += "+";
    url += prefixes[i];
  }
  return url + ".z";
}

// The method points at a string literal and needs no freeing, while the URL is owned because most
// purposes build it from the resource.
struct request_line_t {
  const char *method;
  std::string url;
};

// The method and URL of REQ's purpose; a resource or payload the purpose
// does not take (or lacks) is a fatal assertion.
request_line_t request_line(const directory_request_t *req) {
  const char *resource = req->resource;
  const bool payload = req->payload != nullptr;
  switch (req->dir_purpose) {
    case DIR_PURPOSE_FETCH_SERVERDESC:
      vek_assert(resource);
      // The resource is appended as it stands, so it must already hold the rest of the path, such
      // as "fp/" and a list. The failure code later parses the same text from requested_resource.
      return {"GET", std::string("/vek/server/") + resource};
    case DIR_PURPOSE_FETCH_EXTRAINFO:
      vek_assert(resource);
      return {"GET", std::string("/vek/extra/") + resource};
    case DIR_PURPOSE_UPLOAD_DIR:
      vek_assert(!resource);
      vek_assert(payload);
      return {"POST", "/vek/"};
    case DIR_PURPOSE_UPLOAD_VOTE:
      vek_assert(!resource);
      vek_assert(payload);
      return {"POST", "/vek/post/vote"};
    case DIR_PURPOSE_UPLOAD_SIGNATURES:
      vek_assert(!resource);
      vek_assert(payload);
      return {"POST", "/vek/post/consensus-signature"};
    case DIR_PURPOSE_FETCH_STATUS_VOTE:
      vek_assert(resource);
      vek_assert(!payload);
      return {"GET", std::string("/vek/status-vote/next/") + resource + ".z"};
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES:
      vek_assert(!resource);
      vek_assert(!payload);
      return {"GET", "/vek/status-vote/next/consensus-signatures.z"};
    case DIR_PURPOSE_FETCH_CONSENSUS:
      vek_assert(!payload);
      // Here the resource is the flavor name and may be null, which consensus_url treats like
      // "ns", so its presence is not asserted.
      return {"GET", consensus_url(resource)};
    case DIR_PURPOSE_FETCH_CERTIFICATE:
      vek_assert(resource);
      vek_assert(!payload);
      return {"GET", std::string("/vek/keys/") + resource};
    case DIR_PURPOSE_FETCH_MICRODESC:
      vek_assert(resource);
      return {"GET", std::string("/vek/micro/") + resource};
    case DIR_PURPOSE_UPLOAD_HSDESC:
      vek_assert(resource);
      vek_assert(payload);
      // For an upload the resource is the path element between the prefix and "/publish": "3"
      // gives "/vek/hs/3/publish".
      return {"POST", std::string("/vek/hs/") + resource + "/publish"};
    case DIR_PURPOSE_FETCH_HSDESC:
      vek_assert(resource);
      vek_assert(strlen(resource) <= 43);
      vek_assert(!payload);
      return {"GET", std::string("/vek/hs/3/") + resource};
    default:
      vek_assert_unreached();
  }
}

// "Proxy-Authorization" for the configured authenticator, or nothing.
std::string proxy_authorization(const or_options_t *options) {
  if (!options->HTTPProxyAuthenticator) return {};
  char *base64 = alloc_http_authenticator(options->HTTPProxyAuthenticator);
  // A failed encoding costs just this header; the caller still sends the request, without proxy
  // credentials.
  if (!base64) {
    log_warn(LD_BUG, "Encoding http authenticator failed");
    return {};
  }
  std::string line = std::string("Proxy-Authorization: Basic ") + base64 +
                     "\r\n";
  vek_free(base64);
  return line;
}

}  // namespace

void directory_send_command(dir_connection_t *conn, bool use_proxy,
                            const directory_request_t *req) {
  connection_t *base = &conn->base_;
  const or_options_t *options = get_options();

  // The connection keeps its own copy because the request may be gone when the answer arrives. The
  // end-of-data code consults it to decide on anonymity, and the failure code reads from it which
  // documents were asked for. The old copy is freed first, so the resource in REQ must not point
  // at it.
  vek_free(conn->requested_resource);
  conn->requested_resource = req->resource ? vek_strdup(req->resource)
                                           : nullptr;
  const std::string host = host_text(base);
  const request_line_t line = request_line(req);

  std::string headers;
  // A zero time means no condition, and the header is left out.
  if (req->if_modified_since) {
    char date[RFC1123_TIME_LEN + 1];
    format_rfc1123_time(date, req->if_modified_since);
    headers += std::string("If-Modified-Since: ") + date + "\r\n";
  }
  std::string proxy_prefix;
  // A proxy needs the absolute URL to know where to connect, so the scheme and host go in front of
  // the path. The credentials are for the proxy and are added just in this case; otherwise the
  // prefix stays empty.
  if (use_proxy && options->HTTPProxy) {
    proxy_prefix = "http://" + host;
    headers += proxy_authorization(options);
  }
  // The supported methods vary between builds, so listing them would help to tell anonymous
  // clients apart. The response side matches this by accepting just a small fixed set of methods
  // for anonymous requests.
  if (req->indirection != DIRIND_ANONYMOUS &&
      req->indirection != DIRIND_ANON_DIRPORT)
    headers += "Accept-Encoding: " + accept_encoding_value() + "\r\n";
  // Nothing is inserted between key and value, so the key must bring its own colon and space.
  for (const config_line_t *h = req->additional_headers; h; h = h->next)
    headers += std::string(h->key) + h->value + "\r\n";
  if (req->dir_purpose == DIR_PURPOSE_UPLOAD_DIR)
    headers += std::string("X-Desc-Gen-Reason: ") +
               router_get_descriptor_gen_reason() + "\r\n";
  // The length tells the directory where the body ends, since the payload follows the headers with
  // no terminator of its own.
  if (req->payload || !strcmp(line.method, "POST"))
    headers += "Content-Length: " + std::to_string(req->payload_len) + "\r\n";

  // An overlong URL is reported and the request is still sent. The length counts the proxy prefix
  // too, as the proxy sees both.
  if (use_proxy &&
      proxy_prefix.size() + line.url.size() > MAX_PROXY_URL_LEN) {
    log_warn(LD_BUG,
             "Squid does not like URLs longer than 4095 bytes, and this "
             "one is %d bytes long: %s%s",
             int(proxy_prefix.size() + line.url.size()), proxy_prefix.c_str(),
             line.url.c_str());
  }
  // Each header line brings its own line ending, so the last "\r\n" forms the empty line that
  // separates headers from body.
  const std::string request = std::string(line.method) + " " + proxy_prefix +
                              line.url + " HTTP/1.0\r\nHost: " + host +
                              "\r\n" + headers + "\r\n";
  // The payload is queued after the headers and by explicit length, so it may contain NUL bytes.
  connection_write_to_buf(request.data(), request.size(), base);
  if (req->payload)
    connection_write_to_buf(req->payload, req->payload_len, base);

  if (req->dir_purpose == DIR_PURPOSE_FETCH_CONSENSUS)
    log_info(LD_DIR, "Downloading consensus from %s using %s", host.c_str(),
             line.url.c_str());
  log_debug(LD_DIR,
            "Sent request to directory server %s (purpose: %d, request "
            "size: %zu, payload size: %zu)",
            host.c_str(), int(req->dir_purpose), request.size(),
            req->payload_len);
}
