// Loading the GeoIP range files.
//
// IPv4 lines: "LOW,HIGH,CC" or "\"LOW\",\"HIGH\",\"CC\"," with the addresses
// as decimal numbers in host byte order. IPv6 lines: "LOW,HIGH,CC" with
// IPv6 literals. Lines starting with "#" are comments. The code must be
// two ASCII letters or digits: it is published in statistics lines, so
// anything else makes the line bad.
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <memory>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/geoip/geoip.h"
#include "lib/geoip/geoip_internal.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/net/inaddr.h"
#include "lib/string/scanf.h"

namespace {

constexpr size_t kMaxLine = 512;  // lines of at most 511 bytes

// The size test comes first and guards the indexing. The 0x80 limit is needed because isalnum()
// follows the locale and might accept other bytes.
bool valid_country_code(std::string_view code) {
  return code.size() == 2 &&
         std::isalnum(static_cast<unsigned char>(code[0])) &&
         std::isalnum(static_cast<unsigned char>(code[1])) &&
         static_cast<unsigned char>(code[0]) < 0x80 &&
         static_cast<unsigned char>(code[1]) < 0x80;
}

// A parsed range with its country code (not yet interned).
struct parsed_range_t {
  vek_addr_t low, high;
  // Room for the two characters that "%2s" may store and the terminator.
  char code[3];
};

// Tries the bare form, then the quoted one; a leading quote makes the first fail at once. A code
// of one character passes the scan but is refused by valid_country_code.
bool parse_ipv4_line(const char *line, parsed_range_t *out) {
  unsigned int low = 0, high = 0;
  if (vek_sscanf(line, "%u,%u,%2s", &low, &high, out->code) != 3 &&
      vek_sscanf(line, "\"%u\",\"%u\",\"%2s\",", &low, &high, out->code) != 3)
    return false;
  vek_addr_from_ipv4h(&out->low, low);
  vek_addr_from_ipv4h(&out->high, high);
  return valid_country_code(out->code);
}

bool parse_ipv6_addr(std::string_view text, vek_addr_t *out) {
  // A string_view into the line has no terminator at its end, and inet_pton needs a C string.
  const std::string s(text);
  struct in6_addr in6;
  if (vek_inet_pton(AF_INET6, s.c_str(), &in6) != 1)
    return false;
  vek_addr_from_in6(out, &in6);
  return true;
}

// Splits at the first two commas. In "2001:db8::,2001:db8::ff,US" they are at 10 and 23, so the
// high address is 12 characters from 11 and the code starts at 24. A further comma makes the code
// too long and the line bad.
bool parse_ipv6_line(const char *line, parsed_range_t *out) {
  std::string_view rest(line);
  // fgets keeps the newline, which would make the code three characters long.
  if (!rest.empty() && rest.back() == '\n')
    rest.remove_suffix(1);
  const size_t c1 = rest.find(',');
  if (c1 == rest.npos)
    return false;
  const size_t c2 = rest.find(',', c1 + 1);
  if (c2 == rest.npos)
    return false;
  const std::string_view code = rest.substr(c2 + 1);
  if (!valid_country_code(code) ||
      !parse_ipv6_addr(rest.substr(0, c1), &out->low) ||
      !parse_ipv6_addr(rest.substr(c1 + 1, c2 - c1 - 1), &out->high))
    return false;
  memcpy(out->code, code.data(), 2);
  out->code[2] = '\0';
  return true;
}

// Collects one family's ranges while its file is read.
struct geoip_loader_t {
  // Selects the parser and the table. Only the pointer for this family is set, and add relies on
  // that.
  int family;
  std::unique_ptr<geoip_ipv4_table_t> ipv4;
  std::unique_ptr<geoip_ipv6_table_t> ipv6;

  void add(const parsed_range_t &r) {
    // A reversed range covers nothing, yet lookup tests a single candidate, so it could hide a
    // wider range that starts lower. Dropping it before the interning also keeps its code out of
    // the country table.
    IF_BUG_ONCE(vek_addr_compare(&r.high, &r.low, CMP_EXACT) < 0) {
      return;
    }
    const country_t idx = geoip_intern_country(r.code);
    if (family == AF_INET) {
      ipv4->push_back({vek_addr_to_ipv4h(&r.low), vek_addr_to_ipv4h(&r.high),
                       idx});
      return;
    }
    geoip_ipv6_entry_t e;
    memcpy(e.ip_low.data(), vek_addr_to_in6_addr8(&r.low), 16);
    memcpy(e.ip_high.data(), vek_addr_to_in6_addr8(&r.high), 16);
    e.country = idx;
    ipv6->push_back(e);
  }

  // Handles one chunk from fgets. A bad line is logged in escaped form, since it may hold control
  // characters, and loading goes on.
  void parse_line(const char *line) {
    while (std::isspace(static_cast<unsigned char>(*line)))
      ++line;
    if (*line == '#')
      return;
    parsed_range_t r;
    const bool ok = family == AF_INET ? parse_ipv4_line(line, &r)
                                      : parse_ipv6_line(line, &r);
    if (!ok) {
      log_warn(LD_GENERAL, "Unable to parse line from GEOIP %s file: %s",
               family == AF_INET ? "IPv4" : "IPv6", escaped(line));
      return;
    }
    add(r);
  }

  // Sorting gives the order that the binary search in lookup needs. Ranges with equal ip_low end
  // up in no fixed order. The table is moved out, so this can be called only once per loader.
  void sort_and_install(const uint8_t digest[20]) {
    if (family == AF_INET) {
      std::sort(ipv4->begin(), ipv4->end(), [](const auto &a, const auto &b) {
        return a.ip_low < b.ip_low;
      });
      geoip_install_ipv4(std::move(ipv4), digest);
    } else {
      std::sort(ipv6->begin(), ipv6->end(), [](const auto &a, const auto &b) {
        return a.ip_low < b.ip_low;
      });
      geoip_install_ipv6(std::move(ipv6), digest);
    }
  }
};

}  // namespace

int geoip_load_file(int family, const char *filename, int severity) {
  // Checked up front because the code below treats every family but AF_INET as IPv6.
  vek_assert(family == AF_INET || family == AF_INET6);
  FILE *f = vek_fopen_cloexec(filename, "r");
  if (!f) {
    log_fn(severity, LD_GENERAL, "Failed to open GEOIP file %s.", filename);
    return -1;
  }
  // Needed even if no line turns out to be good: geoip_is_loaded also requires the country table.
  geoip_get_n_countries();  // creates the country table
  geoip_loader_t loader{family, nullptr, nullptr};
  if (family == AF_INET)
    loader.ipv4 = std::make_unique<geoip_ipv4_table_t>();
  else
    loader.ipv6 = std::make_unique<geoip_ipv6_table_t>();
  log_notice(LD_GENERAL, "Parsing GEOIP %s file %s.",
             family == AF_INET ? "IPv4" : "IPv6", filename);

  crypto_digest_t *digest = crypto_digest_new();
  char buf[kMaxLine];
  // A longer line arrives in pieces, each parsed as a line of its own.
  while (fgets(buf, sizeof(buf), f)) {
    // Hashed before parsing, so comments and rejected lines count too.
    crypto_digest_add_bytes(digest, buf, strlen(buf));
    loader.parse_line(buf);
  }
  fclose(f);

  uint8_t result[20];
  crypto_digest_get_digest(digest, reinterpret_cast<char *>(result),
                           sizeof(result));
  crypto_digest_free(digest);
  // The old table answers lookups until this point; countries interned on the way are already in
  // the shared table.
  loader.sort_and_install(result);
  return 0;
}
