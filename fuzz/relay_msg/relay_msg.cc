// Relay messages decoded from cell payloads in both formats, and address
// items. A message that decodes must encode again (unless the tagged
// format cannot carry it) and decode to the same message.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/or/channel/cell_st.h"
#include "core/or/relay/relay_msg.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/net/address.h"

namespace {

// Compares two messages by value. The lengths are compared before the bodies, so memcmp never
// reads past the shorter one, and the body pointers are left out because a copy or a second
// decoding keeps its bytes elsewhere.
bool same_message(const relay_msg_t &a, const relay_msg_t &b) {
  return a.command == b.command && a.stream_id == b.stream_id &&
         a.length == b.length && a.is_relay_early == b.is_relay_early &&
         memcmp(a.body, b.body, a.length) == 0;
}

// Takes one payload through decode, copy, encode and decode again, comparing the messages after
// the copy and at the end.
void fuzz_cell(relay_cell_fmt_t format, bool early,
               std::span<const uint8_t> bytes) {
  cell_t cell{};
  cell.command = early ? CELL_RELAY_EARLY : CELL_RELAY;
  // Longer input is cut to the payload size; after shorter input the rest of the payload stays
  // zero from the initialiser.
  std::copy_n(bytes.begin(), std::min(bytes.size(), CELL_PAYLOAD_SIZE),
              cell.payload);
  relay_msg_t msg;
  if (relay_msg_decode_cell_in_place(format, &cell, &msg) < 0)
    return;
  // Decoding in place leaves the body pointing into the cell, so the cell must outlive the
  // message.
  fuzz_require(msg.body >= cell.payload &&
                   msg.body + msg.length <= cell.payload + CELL_PAYLOAD_SIZE,
               "a decoded body reaches outside its cell");
  fuzz_require(msg.length <= relay_cell_max_body_len(format, msg.command),
               "a decoded body is longer than its format allows");
  relay_msg_t *copy = relay_msg_copy(&msg);
  fuzz_require(same_message(msg, *copy), "a copy differs");
  relay_msg_free(copy);
  if (format == RELAY_CELL_FORMAT_TAGGED && msg.stream_id == 0 &&
      relay_cmd_expects_streamid_in_v1(msg.command))
    return;  // accepted here, dropped by the receiver; never sent
  // Encoding needs a second cell, since msg.body still points into the first. The two cells are
  // not compared byte for byte because their padding is random; only the decoded messages must
  // agree.
  cell_t again;
  fuzz_require(relay_msg_encode_cell(format, &msg, &again) == 0,
               "a decoded message does not encode");
  relay_msg_t back;
  fuzz_require(relay_msg_decode_cell_in_place(format, &again, &back) == 0,
               "an encoded message does not decode");
  fuzz_require(same_message(msg, back), "a round trip changes the message");
}

void fuzz_address(std::span<const uint8_t> bytes) {
  vek_addr_t addr;
  const uint8_t *end =
      decode_address_from_payload(&addr, bytes.data(), bytes.size());
  if (!end)
    return;
  fuzz_require(end <= bytes.data() + bytes.size(),
               "an address item reaches past its payload");
  uint8_t out[18];
  const int n = append_address_to_payload(out, &addr);
  if (n < 0)
    return;  // an unknown type was skipped
  // Only the n encoded bytes are compared, so whatever follows the item in the payload does not
  // matter.
  fuzz_require(memcmp(out, bytes.data(), size_t(n)) == 0,
               "an address item encodes differently");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  // The random padding of encoded cells comes from the fast generator.
  if (crypto_early_init() < 0)
    abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  // The remainder picks the case: selector 7 gives 2, a tagged cell that is not early.
  switch (input.selector % 5) {
    case 0: fuzz_cell(RELAY_CELL_FORMAT_CLASSIC, false, input.rest); break;
    case 1: fuzz_cell(RELAY_CELL_FORMAT_CLASSIC, true, input.rest); break;
    case 2: fuzz_cell(RELAY_CELL_FORMAT_TAGGED, false, input.rest); break;
    case 3: fuzz_cell(RELAY_CELL_FORMAT_TAGGED, true, input.rest); break;
    default: fuzz_address(input.rest); break;
  }
  return 0;
}
