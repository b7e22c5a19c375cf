// SOCKS reply codes and their texts.
#include "core/proto/socks_response_text.h"

#include <array>

namespace {

// Turns the reply byte of a SOCKS 4 or SOCKS 5 server into a static text by table lookup, with a
// fallback for codes outside the table. SOCKS 4 codes are shifted down by 90 first; SOCKS 5 codes
// index directly.
constexpr uint8_t SOCKS4_FIRST_CODE = 90;
constexpr std::array<const char *, 4> socks4_texts = {
    "connection accepted",                              // 90
    "server rejected connection",                       // 91
    "server cannot connect to identd on this client",  // 92
    "user id does not match identd",                    // 93
};

constexpr std::array<const char *, 9> socks5_texts = {
    "connection accepted",                // 0
    "general SOCKS server failure",       // 1
    "connection not allowed by ruleset",  // 2
    "Network unreachable",                // 3
    "Host unreachable",                   // 4
    "Connection refused",                 // 5
    "TTL expired",                        // 6
    "Command not supported",              // 7
    "Address type not supported",         // 8
};

}  // namespace

const char *socks4_response_code_to_string(uint8_t code) {
  // The lower bound is needed because the subtraction is done in int: 89 would give -1, pass the
  // size test and index before the table. 93 gives 3, the last entry.
  if (code >= SOCKS4_FIRST_CODE &&
      code - SOCKS4_FIRST_CODE < int(socks4_texts.size()))
    return socks4_texts[code - SOCKS4_FIRST_CODE];
  return "invalid SOCKS 4 response code";
}

const char *socks5_response_code_to_string(uint8_t code) {
  if (code < socks5_texts.size())
    return socks5_texts[code];
  return "unknown reason";
}
