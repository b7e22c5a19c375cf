// What the SENDME module exposes to its tests only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Encodes a version-1 SENDME body carrying TAG (TAG_LEN: 16 or 20) into
// OUT (AVAIL bytes); the body length, or negative on failure.
ssize_t sendme_build_v1_body(const uint8_t *tag, size_t tag_len, uint8_t *out,
                             size_t avail);
