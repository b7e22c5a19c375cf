// Extended ORPort frames cut from a buffer, and the version-0 control
// peek over the same bytes. Every frame taken must account for exactly the
// bytes consumed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/proto/ext_or_cmd.h"
#include "core/proto/proto_control0.h"
#include "core/proto/proto_ext_or.h"
#include "lib/buf/buffers.h"
#include "proto_support/proto_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  buf_t *buf = buf_new();
  buf_add(buf, input.data(), input.size());
  const bool control0 = peek_buf_has_control0_command(buf);
  proto_fuzz_require(!control0 || size >= 4);
  proto_fuzz_require(buf_datalen(buf) == size);
  size_t offset = 0;
  for (;;) {
    const size_t before = buf_datalen(buf);
    ext_or_cmd_t *cmd = nullptr;
    if (fetch_ext_or_command_from_buf(buf, &cmd) == 0) {
      proto_fuzz_require(!cmd && buf_datalen(buf) == before);
      break;
    }
    proto_fuzz_require(cmd && before - buf_datalen(buf) == 4u + cmd->length);
    proto_fuzz_require(uint8_t(input[offset]) == cmd->command >> 8);
    proto_fuzz_require(input.compare(offset + 4, cmd->length,
                          reinterpret_cast<const char *>(cmd->body),
                          cmd->length) == 0);
    offset += 4u + cmd->length;
    ext_or_cmd_free(cmd);
  }
  buf_free(buf);
  return 0;
}
