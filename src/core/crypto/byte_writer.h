// A bounded writer into a caller's buffer for the fixed layouts of the
// handshakes: writing past the end is a programming error and fatal.
// Header-only; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/err/util_bug.h"

struct byte_writer_t {
  uint8_t *ptr;
  uint8_t *end;

  void push(const void *data, size_t len) {
    const size_t remaining = size_t(end - ptr);
    vek_assert(len <= remaining);
    if (len) memcpy(ptr, data, len);
    ptr += len;
  }
  template <size_t N>
  void push(const std::array<uint8_t, N> &label) {
    push(label.data(), N);
  }
  bool full() const { return ptr == end; }
};
