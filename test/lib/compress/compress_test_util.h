// Helpers of the compression tests: sample inputs.
#pragma once

#include <cstdint>
#include <string>

// Text that compresses like a directory document: repeated keywords with
// varying numbers, deterministic.
inline std::string sample_text(size_t len) {
  std::string out;
  uint32_t x = 12345;
  while (out.size() < len) {
    x = x * 1103515245u + 12345u;
    out += "router node" + std::to_string(x % 9973) + " 10." +
           std::to_string(x % 251) + ".0.1 9001 0 0\nbandwidth " +
           std::to_string(x >> 8) + "\n";
  }
  out.resize(len);
  return out;
}
