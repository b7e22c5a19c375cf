// Argument forms the onion-service commands share.
#include "feature/control/control_cmd_onion_args.h"

#include <cstring>
#include <vector>

#include "feature/control/control_cmd.h"
#include "feature/control/control_proto.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"

namespace {

// The pieces of TEXT between SEPs, none empty; wiped when freed.
class onion_arg_pieces {
 public:
  // The member initializer of list_ has already run, so the split appends to an empty list. "a,,b"
  // split at "," gives two pieces.
  onion_arg_pieces(const char *text, const char *sep) {
    smartlist_split_string(list_, text, sep, SPLIT_DROP_EMPTY, 0);
  }
  ~onion_arg_pieces() {
    for (char *piece : smartlist_items<char>(list_))
      vek_str_wipe_and_free(piece);
    smartlist_free(list_);
  }
  // A copy would share list_ and free the pieces twice.
  onion_arg_pieces(const onion_arg_pieces &) = delete;
  onion_arg_pieces &operator=(const onion_arg_pieces &) = delete;
  int size() const { return smartlist_len(list_); }
  // The result points into the list and is valid only as long as this object.
  const char *operator[](int i) const {
    return static_cast<const char *>(smartlist_get(list_, i));
  }

 private:
  smartlist_t *list_ = smartlist_new();
};

}  // namespace

bool control_onion_parse_flags(
    control_connection_t *conn, const char *value,
    const std::function<bool(const char *)> &accept) {
  const onion_arg_pieces items(value, ",");
  // Reached with an empty value, but also with one made of commas alone.
  if (items.size() == 0) {
    control_write_endreply(conn, 512, "Invalid 'Flags' argument");
    return false;
  }
  for (int i = 0; i < items.size(); ++i) {
    // Items are handed over one by one, so those before a refused item have already taken effect
    // in the caller's data.
    if (!accept(items[i])) {
      control_printf_endreply(conn, 512, "Invalid 'Flags' argument: %s",
                              control_cmd_quoted_name(items[i]).c_str());
      return false;
    }
  }
  return true;
}

bool control_onion_key_arg(
    control_connection_t *conn, const char *arg,
    const std::function<bool(const char *type, const char *blob)> &use) {
  const onion_arg_pieces parts(arg, ":");
  // "NEW:BEST" gives two parts; "NEW" gives one and "a:b:c" three, and both are refused.
  if (parts.size() != 2) {
    control_write_endreply(conn, 512, "Invalid key type/blob");
    return false;
  }
  return use(parts[0], parts[1]);
}

bool control_onion_decode_exact(const char *blob, uint8_t *out, size_t len) {
  const size_t blob_len = strlen(blob);
  // The extra byte keeps the buffer non-empty even for an empty BLOB.
  std::vector<uint8_t> decoded(base64_decode_maxsize(blob_len) + 1);
  const int n = base64_decode(decoded.data(), decoded.size(), blob, blob_len);
  // The sign is tested first, because a negative result cast to size_t would become a huge length.
  const bool ok = n >= 0 && size_t(n) == len;
  if (ok)
    memcpy(out, decoded.data(), len);
  // Wipes the whole buffer, not just N bytes, since a failed decode may have written part of a
  // key. OUT is untouched on failure.
  memwipe(decoded.data(), 0, decoded.size());
  return ok;
}
