// Test helper: a byte buffer that frees itself, filled from bytes.
// Header-only; link vek_buf.
#pragma once

#include <memory>
#include <string_view>

#include "lib/buf/buffers.h"

struct buf_deleter_t {
  void operator()(buf_t *buf) const { buf_free_(buf); }
};
using buf_ptr = std::unique_ptr<buf_t, buf_deleter_t>;

inline buf_ptr buf_of(std::string_view bytes) {
  buf_ptr buf(buf_new());
  if (!bytes.empty())
    buf_add(buf.get(), bytes.data(), bytes.size());
  return buf;
}
