// A decoded relay message: its command and body.
//
// Not built yet: only the fields that circuit extension reads.
#pragma once

#include <cstdint>

struct relay_msg_t {
  uint8_t command;
  uint16_t length;      // bytes of body
  const uint8_t *body;  // borrowed
};
