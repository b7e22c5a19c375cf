/*
 * Turns a linked list of configured password hashes into a list of fixed-size binary records,
 * reading each value as hex after "16:" or otherwise as base64, and gives up on the whole list at
 * the first bad value.
 */
#include "feature/control/control_hashed_passwords.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Decodes one value into OUT (HASHED_PASSWORD_LEN bytes); false when it is
// malformed or of the wrong length.
bool decode_one(const char *value, uint8_t *out) {
  const size_t len = strlen(value);
  if (strncmp(value, "16:", 3) == 0) {
    if (len != 3 + 2 * HASHED_PASSWORD_LEN)
      return false;
    return base16_decode(out, HASHED_PASSWORD_LEN, value + 3, len - 3) ==
           int(HASHED_PASSWORD_LEN);
  }
  // Decoding goes through a buffer sized for the input, because a value that is too long would not
  // fit in OUT.
  std::vector<uint8_t> buf(base64_decode_maxsize(len) + 1);
  const int n = base64_decode(buf.data(), buf.size(), value, len);
  if (n != int(HASHED_PASSWORD_LEN))
    return false;
  memcpy(out, buf.data(), HASHED_PASSWORD_LEN);
  memwipe(buf.data(), 0, buf.size());
  return true;
}

}  // namespace

smartlist_t *decode_hashed_passwords(const config_line_t *passwords) {
  smartlist_t *out = smartlist_new();
  // No lines at all give an empty list, not null.
  for (const config_line_t *line = passwords; line; line = line->next) {
    auto *record = static_cast<uint8_t *>(vek_malloc(HASHED_PASSWORD_LEN));
    if (!decode_one(line->value, record)) {
      // RECORD is not in the list yet, so it has to be freed separately.
      vek_free(record);
      smartlist_free_all(out);
      return nullptr;
    }
    smartlist_add(out, record);
  }
  return out;
}
