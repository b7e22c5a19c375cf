// Test helper: just enough of the DNS wire format for tests to build a raw
// query and read a reply (names, 16-bit fields, skipping names).
// Header-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// NAME ("a.b.c") in wire form, with its terminating empty label.
inline std::string dns_wire_name(const std::string &name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos)
      dot = name.size();
    out += char(dot - start);
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}

// A query with one question for NAME of QTYPE (class IN), ID 7, asking
// for recursion.
inline std::string dns_wire_query(const std::string &name, uint16_t qtype) {
  std::string q("\x00\x07\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  q += dns_wire_name(name);
  q += char(qtype >> 8);
  q += char(qtype & 0xff);
  return q + std::string("\x00\x01", 2);
}

// The big-endian 16-bit field at AT of MSG (which must hold it).
inline uint16_t dns_wire_u16(const std::string &msg, size_t at) {
  return uint16_t(uint8_t(msg[at]) << 8 | uint8_t(msg[at + 1]));
}

// Moves *AT past the (possibly compressed) name there; false when MSG
// ends first.
inline bool dns_wire_skip_name(const std::string &msg, size_t *at) {
  while (*at < msg.size()) {
    const uint8_t len = uint8_t(msg[*at]);
    if (len == 0) {
      *at += 1;
      return true;
    }
    if ((len & 0xC0) == 0xC0) {
      *at += 2;
      return *at <= msg.size();
    }
    *at += 1 + len;
  }
  return false;
}

// The parts of a reply tests look at: the reply code, the number of
// answers and the first answer's type, TTL and data.
struct dns_wire_reply_t {
  int rcode = -1;
  bool ra = false;  // recursion available
  int answers = 0;
  int type = 0;
  uint32_t ttl = 0;
  std::string rdata;
};

inline dns_wire_reply_t dns_wire_parse(const std::string &msg) {
  dns_wire_reply_t r;
  if (msg.size() < 12)
    return r;
  r.rcode = msg[3] & 0x0f;
  r.ra = (msg[3] & 0x80) != 0;
  r.answers = dns_wire_u16(msg, 6);
  size_t at = 12;
  for (int i = 0; i < dns_wire_u16(msg, 4); ++i) {
    if (!dns_wire_skip_name(msg, &at))
      return r;
    at += 4;
  }
  if (r.answers == 0 || !dns_wire_skip_name(msg, &at) || msg.size() < at + 10)
    return r;
  r.type = dns_wire_u16(msg, at);
  r.ttl = uint32_t(dns_wire_u16(msg, at + 4)) << 16 | dns_wire_u16(msg, at + 6);
  r.rdata = msg.substr(at + 10, dns_wire_u16(msg, at + 8));
  return r;
}
