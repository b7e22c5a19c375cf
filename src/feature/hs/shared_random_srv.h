// Shared-random values as consensuses and votes state them: a reveal count
// and a 32-byte value. Parsing only; any thread.
#pragma once

#include <cstdint>

struct smartlist_t;

inline constexpr int SR_SRV_VALUE_LEN = 32;
// Base64 length of a value, padding included.
inline constexpr int SR_SRV_VALUE_BASE64_LEN = 44;

struct sr_srv_t {
  uint64_t num_reveals;
  uint8_t value[SR_SRV_VALUE_LEN];
};

// A new value (sr_srv_free_) from ARGS: a reveal count (unsigned 64-bit
// decimal) and the base64 value, or NULL when either does not parse.
sr_srv_t *sr_parse_srv(const smartlist_t *args);

// Releases SRV; NULL is ignored.
void sr_srv_free_(sr_srv_t *srv);
inline void sr_srv_free(sr_srv_t *&srv) {
  sr_srv_free_(srv);
  srv = nullptr;
}
