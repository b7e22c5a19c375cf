// Allocation of Extended ORPort command frames.
#include "core/proto/ext_or_cmd.h"

#include <cstddef>

#include "lib/malloc/malloc.h"

ext_or_cmd_t *ext_or_cmd_new(uint16_t len) {
  auto *cmd = static_cast<ext_or_cmd_t *>(
      vek_malloc_zero(offsetof(ext_or_cmd_t, body) + len));
  cmd->length = len;
  return cmd;
}

// Bodies carry authentication data: wiped before they are freed.
void ext_or_cmd_free_(ext_or_cmd_t *cmd) {
  if (!cmd)
    return;
  memwipe(cmd->body, 0, cmd->length);
  vek_free_(cmd);
}
