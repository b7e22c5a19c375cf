// Fuzzes the answers a path-bias probing circuit may get: whatever relay
// messages come back on it, they are judged as probe answers or counted as
// late data, and never reach a bug report. After the selector byte the
// input holds the probe's stream id (2 bytes) and nonce (4 bytes), then a
// run of messages: command (1 byte), stream id (2), body length (1) and
// the body (cut short at the end of the input). A message that closes the
// circuit ends the run; the circuit is freed afterwards.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "app/config/or_options_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay_msg_st.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/client/circpathbias.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/malloc/malloc.h"
#include "lib/time/compat_time.h"
#include "support/process_options.h"

namespace {

// A built three-hop circuit whose use was attempted, now probing.
origin_circuit_t *probing_circuit(uint16_t stream_id, uint32_t nonce) {
  origin_circuit_t *circ = origin_circuit_new();
  circ->build_state = static_cast<cpath_build_state_t *>(
      vek_calloc(1, sizeof(cpath_build_state_t)));
  circ->build_state->desired_path_len = 3;
  extend_info_t *ei = extend_info_new("hop", nullptr, nullptr, nullptr,
                                      nullptr, 0, nullptr);
  for (int i = 0; i < 3; ++i)
    cpath_append_hop(&circ->cpath, ei);
  extend_info_free(ei);
  // Open hops are keyed (any key will do: nothing is sent or decrypted).
  const uint8_t keys[72] = {1};
  for (crypt_path_t *hop = circ->cpath;;) {
    cpath_init_circuit_crypto(0, hop, keys, sizeof(keys));
    hop->state = CPATH_STATE_OPEN;
    hop = hop->next;
    if (hop == circ->cpath)
      break;
  }
  circ->base_.purpose = CIRCUIT_PURPOSE_PATH_BIAS_TESTING;
  circ->path_state = PATH_STATE_USE_ATTEMPTED;
  circ->probe_stream_id = stream_id;
  circ->probe_nonce = nonce & 0x00ffffffu;
  return circ;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  monotime_init();
  install_process_options()->UseEntryGuards_ = 1;
  crypto_early_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const uint8_t *p = input.rest.data();
  size_t left = input.rest.size();
  if (left < 6)
    return 0;
  origin_circuit_t *circ =
      probing_circuit(uint16_t(p[0] << 8 | p[1]),
                      uint32_t(p[2]) << 24 | uint32_t(p[3]) << 16 |
                          uint32_t(p[4]) << 8 | p[5]);
  p += 6;
  left -= 6;
  while (left >= 4 && !circ->base_.marked_for_close) {
    relay_msg_t msg{};
    msg.command = p[0];
    msg.stream_id = uint16_t(p[1] << 8 | p[2]);
    msg.length = uint16_t(std::min<size_t>(p[3], left - 4));
    msg.body = p + 4;
    // As the relay-cell dispatcher hands them over.
    if (pathbias_check_probe_response(&circ->base_, &msg) == -1)
      pathbias_count_valid_cells(&circ->base_, &msg);
    p += 4 + msg.length;
    left -= 4 + msg.length;
  }
  // Freed directly, closed or not: closing publishes circuit events, which
  // need the whole daemon's message dispatch.
  circuit_free_all();
  return 0;
}
