// Test helper: what a byte buffer holds, seen from outside without changing
// it: its whole content and the data length of each chunk. Header-only;
// link vek_buf.
#pragma once

#include <string>
#include <vector>

#include "lib/buf/buffers.h"
#include "lib/buf/buffers_st.h"
#include "lib/malloc/malloc.h"

// Every byte BUF holds, in order.
inline std::string buf_contents(const buf_t *buf) {
  size_t len = 0;
  char *text = buf_extract(buf, &len);
  std::string out(text, len);
  vek_free(text);
  return out;
}

// The data length of each chunk of BUF, head first.
inline std::vector<size_t> buf_chunk_lens(const buf_t *buf) {
  std::vector<size_t> out;
  for (const chunk_t *ch = buf->head; ch; ch = ch->next)
    out.push_back(ch->datalen);
  return out;
}
