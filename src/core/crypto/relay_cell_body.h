// The relay cell body as the relay-cell crypto sees it: the 509 payload
// bytes of a fixed cell, and where the classic format keeps the two fields
// that the vek1 scheme reads. Constants only.
#pragma once

#include <cstddef>

inline constexpr size_t RELAY_CELL_BODY_LEN = 509;
// Classic format: bytes 1..2 are zero when the cell is for the hop that
// removed the last layer; bytes 5..8 carry the first four bytes of the
// running digest.
inline constexpr size_t RELAY_BODY_RECOGNIZED_OFFSET = 1;
inline constexpr size_t RELAY_BODY_RECOGNIZED_LEN = 2;
inline constexpr size_t RELAY_BODY_DIGEST_OFFSET = 5;
inline constexpr size_t RELAY_BODY_DIGEST_LEN = 4;
