// Address items inside relay bodies: a type byte (4 or 6), a length byte
// (4 or 16) and the address in network byte order.
#include <cstring>

#include "core/or/relay/relay_msg.h"
#include "lib/net/address.h"


// The caller must provide room for the largest item, 2 + 16 = 18 bytes, as no size is passed in.
// Nothing is written for another family.
int append_address_to_payload(uint8_t *payload_out, const vek_addr_t *addr) {
  switch (vek_addr_family(addr)) {
    case AF_INET: {
      payload_out[0] = RESOLVED_TYPE_IPV4;
      payload_out[1] = 4;
      // The value is already in network byte order, so its bytes are copied as they stand.
      const uint32_t a = vek_addr_to_ipv4n(addr);
      memcpy(payload_out + 2, &a, 4);
      return 6;
    }
    case AF_INET6:
      payload_out[0] = RESOLVED_TYPE_IPV6;
      payload_out[1] = 16;
      memcpy(payload_out + 2, vek_addr_to_in6_addr8(addr), 16);
      return 18;
    default:
      return -1;
  }
}

const uint8_t *decode_address_from_payload(vek_addr_t *addr_out,
                                           const uint8_t *payload,
                                           size_t payload_len) {
  if (payload_len < 2)
    return nullptr;
  const uint8_t type = payload[0], len = payload[1];
  // The length byte is checked against what is left: with a length of 16, at least 18 bytes must
  // be present.
  if (payload_len < 2 + size_t(len))
    return nullptr;
  switch (type) {
    case RESOLVED_TYPE_IPV4: {
      if (len != 4)
        return nullptr;
      uint32_t a;
      memcpy(&a, payload + 2, 4);
      vek_addr_from_ipv4n(addr_out, a);
      break;
    }
    case RESOLVED_TYPE_IPV6:
      if (len != 16)
        return nullptr;
      vek_addr_from_ipv6_bytes(addr_out, payload + 2);
      break;
    // An unknown type is not an error: the length byte still tells where the item ends, so the
    // caller can step over it to the next one.
    default:
      vek_addr_make_unspec(addr_out);
      break;
  }
  return payload + 2 + len;
}
