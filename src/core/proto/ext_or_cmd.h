// Command frames of the Extended ORPort, the local port where
// pluggable-transport server proxies hand client connections over: a
// 16-bit command code, a 16-bit body length and the body. One allocation
// holds all three; the caller owns every frame it is given. Any thread.
#pragma once

#include <cstdint>

struct ext_or_cmd_t {
  uint16_t command;
  uint16_t length;  // bytes in body
  uint8_t body[];
};

// A new frame with a zero-filled body of LEN bytes and length set.
ext_or_cmd_t *ext_or_cmd_new(uint16_t len);
// Wipes the body and frees CMD; null is allowed.
void ext_or_cmd_free_(ext_or_cmd_t *cmd);
inline void ext_or_cmd_free(ext_or_cmd_t *&cmd) {
  ext_or_cmd_free_(cmd);
  cmd = nullptr;
}
