// SOCKS requests of applications on a SOCKS port. The first input byte
// sets the port's PreferSOCKSNoAuth (bit 0) and SafeSocks (bit 1); the
// rest is what the application writes. It is parsed twice, in one write
// and byte by byte: both must end alike (result, replies, record), within
// the parser's contract.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "core/or/stream/socks_request_st.h"
#include "core/proto/proto_socks.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "lib/buf/buffers.h"
#include "support/process_options.h"

namespace {

struct run_t {
  int result = 0;
  std::string replies;
  socks_request_t *req = nullptr;
};

// Feeds INPUT in pieces of STEP bytes (0: at once) until a call answers
// anything but "need more"; checks each call's contract.
run_t parse(const std::string &input, size_t step, bool prefer_no_auth,
            bool safe_socks) {
  run_t run;
  run.req = socks_request_new();
  run.req->prefer_no_auth = prefer_no_auth;
  buf_t *buf = buf_new();
  size_t fed = 0;
  while (fed < input.size()) {
    const size_t n = step ? std::min(step, input.size() - fed)
                          : input.size() - fed;
    buf_add(buf, input.data() + fed, n);
    fed += n;
    const size_t before = buf_datalen(buf);
    run.result = fetch_from_buf_socks(buf, run.req, 0, safe_socks);
    fuzz_require(run.result >= -1 && run.result <= 1, "result out of range");
    fuzz_require(run.req->replylen <= MAX_SOCKS_REPLY_LEN, "reply overflow");
    fuzz_require(run.result != -1 || buf_datalen(buf) == 0,
                 "a refused stream keeps input");
    fuzz_require(buf_datalen(buf) <= before, "the buffer grew");
    run.replies.append(reinterpret_cast<const char *>(run.req->reply_bytes),
                       run.req->replylen);
    run.req->replylen = 0;
    if (run.result != 0)
      break;
  }
  if (run.result == 1) {
    fuzz_require(memchr(run.req->address, 0, MAX_SOCKS_ADDR_LEN) != nullptr,
                 "address not terminated");
    fuzz_require(run.req->command == SOCKS_COMMAND_CONNECT ||
                     run.req->command == SOCKS_COMMAND_RESOLVE ||
                     run.req->command == SOCKS_COMMAND_RESOLVE_PTR,
                 "an unsupported command was accepted");
  }
  buf_free(buf);
  return run;
}

std::string owned(const char *p, size_t len) {
  return p ? std::string(p, len) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  install_process_options();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t in = fuzz_split(data, size);
  const bool prefer_no_auth = in.selector & 1;
  const bool safe_socks = in.selector & 2;
  run_t whole = parse(in.text(), 0, prefer_no_auth, safe_socks);
  run_t bytes = parse(in.text(), 1, prefer_no_auth, safe_socks);
  fuzz_require(whole.result == bytes.result, "results differ by writes");
  fuzz_require(whole.replies == bytes.replies, "replies differ by writes");
  if (whole.result == 1) {
    fuzz_require(strcmp(whole.req->address, bytes.req->address) == 0 &&
                     whole.req->port == bytes.req->port &&
                     whole.req->command == bytes.req->command,
                 "requests differ by writes");
    fuzz_require(owned(whole.req->username, whole.req->username_len) ==
                         owned(bytes.req->username, bytes.req->username_len) &&
                     owned(whole.req->passwd, whole.req->passwd_len) ==
                         owned(bytes.req->passwd, bytes.req->passwd_len),
                 "credentials differ by writes");
  }
  socks_request_free_(whole.req);
  socks_request_free_(bytes.req);
  return 0;
}
