// The HTTP head parsers over arbitrary text: the request line, a few
// header values and the status line. Whatever they accept must hold what
// their contracts promise.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "core/proto/http_parse.h"
#include "lib/malloc/malloc.h"
#include "proto_support/proto_fuzz.h"

namespace {

void fuzz_request_line(const char *text) {
  char *method = nullptr, *url = nullptr;
  if (parse_http_command(text, &method, &url) == 0) {
    proto_fuzz_require(method && url && *method);
    proto_fuzz_require(!strpbrk(method, " \t\r\n") && !strpbrk(url, " \t\r\n"));
  } else {
    proto_fuzz_require(!method && !url);
  }
  vek_free(method);
  vek_free(url);
}

void fuzz_header_values(const char *text) {
  for (const char *name : {"Host: ", "content-length: ", "X-Your-Address-Is: ",
                           "Proxy-Authorization: "}) {
    char *value = http_get_header(text, name);
    if (value)
      proto_fuzz_require(!strpbrk(value, "\r\n"));
    vek_free(value);
  }
}

void fuzz_status_line(const char *text) {
  int code = 0;
  time_t date = 0;
  compress_method_t method = NO_METHOD;
  char *reason = nullptr;
  if (parse_http_response(text, &code, &date, &method, &reason) == 0) {
    proto_fuzz_require(code >= 100 && code <= 599);
    proto_fuzz_require(method >= NO_METHOD && method <= UNKNOWN_METHOD);
  }
  vek_free(reason);
}

}  // namespace

// The parsers log what they refuse.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  proto_fuzz_init_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  fuzz_request_line(text.c_str());
  fuzz_header_values(text.c_str());
  fuzz_status_line(text.c_str());
  return 0;
}
