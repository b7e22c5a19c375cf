// Human texts of the reply codes that SOCKS servers send, for the logs of
// a client that connects through a SOCKS proxy. Pure table lookups; any
// thread. The texts are static.
#pragma once

#include <cstdint>

// 90 "connection accepted" .. 93; any other code "invalid SOCKS 4
// response code".
const char *socks4_response_code_to_string(uint8_t code);
// 0 "connection accepted" .. 8 "Address type not supported"; any other
// code "unknown reason".
const char *socks5_response_code_to_string(uint8_t code);
