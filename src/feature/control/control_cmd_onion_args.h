// Argument forms the onion-service commands share: a Flags list, a
// "TYPE:BLOB" key argument and a base64 key of a fixed size. Main thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

struct control_connection_t;

// Gives each comma-separated item of the Flags VALUE (empty ones dropped)
// to ACCEPT, which says whether it knows it. False after a 512 reply when
// there is no item, or naming the first item ACCEPT refuses.
bool control_onion_parse_flags(control_connection_t *conn, const char *value,
                               const std::function<bool(const char *)> &accept);
// Splits the key argument ARG at ":" (empty parts dropped) and returns
// what USE(type, blob) returns; anything but two parts is a 512 "Invalid
// key type/blob" reply and false. The parts are wiped afterwards.
bool control_onion_key_arg(
    control_connection_t *conn, const char *arg,
    const std::function<bool(const char *type, const char *blob)> &use);
// Decodes the base64 BLOB into OUT when it holds exactly LEN bytes; the
// scratch space is wiped either way.
bool control_onion_decode_exact(const char *blob, uint8_t *out, size_t len);
