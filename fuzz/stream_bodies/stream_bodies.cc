// Fuzzes the stream message bodies a peer sends: the first input byte
// picks the parser (even: BEGIN at an exit, odd: RESOLVED at a client),
// the rest is the body (at most 498 bytes). A parsed BEGIN names an
// address (empty for an onion service's virtual port) and a port; parsed
// RESOLVED answers are addresses or non-empty names.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "app/config/config.h"
#include "core/or/stream/connection_exit_internal.h"
#include "core/or/relay/relay_msg_st.h"
#include "core/or/relay/relay_not_open.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "support/process_options.h"

namespace {

constexpr size_t BODY_MAX = 498;

void begin_parse(const relay_msg_t &msg) {
  begin_cell_t bcell;
  uint8_t reason = 0;
  const int r = begin_cell_parse(&msg, &bcell, &reason);
  if (r == 0) {
    fuzz_require(bcell.address != nullptr, "an address");
    fuzz_require(bcell.port != 0, "a port");
  } else {
    fuzz_require(reason != 0, "a reason to end");
  }
  begin_cell_clear(&bcell);
}

void resolved_parse(const relay_msg_t &msg) {
  std::vector<address_ttl_t> answers;
  int errcode = 0;
  if (resolved_cell_parse(&msg, &answers, &errcode) < 0) {
    fuzz_require(answers.empty(), "nothing from a malformed body");
    return;
  }
  for (const address_ttl_t &answer : answers)
    fuzz_require(!answer.hostname.empty() ||
                     vek_addr_family(&answer.addr) != AF_UNSPEC,
                 "an address or a name");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  install_process_options();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  if (size < 1 || size - 1 > BODY_MAX) return 0;
  const bool begin = data[0] % 2 == 0;
  // A decoded message's body always points into its cell, also when it is
  // empty; an allocation of exactly the body's size keeps every read past
  // it visible.
  const size_t length = size - 1;
  auto body = std::make_unique<uint8_t[]>(length);
  std::copy_n(data + 1, length, body.get());
  relay_msg_t msg{};
  msg.command = begin ? RELAY_COMMAND_BEGIN : RELAY_COMMAND_RESOLVED;
  msg.stream_id = 1;
  msg.length = uint16_t(length);
  msg.body = body.get();
  if (begin)
    begin_parse(msg);
  else
    resolved_parse(msg);
  return 0;
}
