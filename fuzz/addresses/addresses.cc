// Addresses, address-port pairs, masks with port ranges, port ranges,
// reverse-lookup names and onion address labels. An address that parses
// must format and parse back to the same address; a dotted quad must read
// as the C library reads it; a valid onion label must build back from its
// key and version.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/hs/hs_common.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/inaddr.h"
#include "lib/string/compat_string.h"
#include "support/process_options.h"

namespace {

// One input exercises one parser: the selector's low three bits pick the case, its higher bits set
// that parser's mode, and the text is what gets parsed. Refusing a text is a normal outcome that
// ends the case, while an accepted one has its results checked through fuzz_require. This round
// trip serves both the plain address and the address-port cases; reverse-lookup names and onion
// labels carry their own.
void check_formats_back(const vek_addr_t &addr) {
  vek_addr_t again;
  fuzz_require(vek_addr_parse(&again, fmt_and_decorate_addr(&addr)) == vek_addr_family(&addr),
               "a formatted address does not parse");
  fuzz_require(vek_addr_compare(&addr, &again, CMP_EXACT) == 0,
               "a formatted address parses to another address");
}

// Dotted quads are read by hand; the C library's inet_pton has exactly
// the same rules (four decimal parts, none over 255, no leading zero), so
// both must take the same texts to the same address.
void check_dotted_quad(const std::string &text) {
  struct in_addr ours = {}, libc = {};
  // Only a return of 1 means success for inet_pton, so comparing with 1 treats every other result
  // as a refusal.
  const bool took = vek_inet_pton(AF_INET, text.c_str(), &ours) == 1;
  fuzz_require(took == (inet_pton(AF_INET, text.c_str(), &libc) == 1),
               "a dotted quad taken by one parser only");
  // The check above has shown that both parsers agree on acceptance, so testing one flag is enough
  // before comparing values.
  fuzz_require(!took || ours.s_addr == libc.s_addr,
               "a dotted quad read to another address");
}

void fuzz_addr(const std::string &text, int allow_bare_ipv6) {
  check_dotted_quad(text);
  vek_addr_t addr;
  // Success returns the address family, which is not negative, hence the test against 0 rather
  // than for equality with it.
  if (vek_addr_parse_impl(&addr, text.c_str(), allow_bare_ipv6) >= 0)
    check_formats_back(addr);
}

void fuzz_addr_port(const std::string &text, int default_port) {
  vek_addr_t addr;
  uint16_t port = 0;
  if (vek_addr_port_parse(LOG_INFO, text.c_str(), &addr, &port, default_port) == 0)
    check_formats_back(addr);
  // A successful split hands over an allocated host string, which has to be freed here.
  char *host = nullptr;
  if (vek_addr_port_split(LOG_INFO, text.c_str(), &host, &port) == 0)
    vek_free(host);
}

// After the range checks the same text is parsed again with null mask and port outputs, so that
// way of calling runs too; its result is ignored.
void fuzz_pattern(const std::string &text, unsigned flags) {
  vek_addr_t addr;
  maskbits_t bits = 0;
  uint16_t lo = 0, hi = 0;
  const int family = vek_addr_parse_mask_ports(text.c_str(), flags, &addr, &bits, &lo, &hi);
  if (family < 0)
    return;
  fuzz_require(lo <= hi, "a port range parsed backwards");
  // 128 bits is a whole IPv6 address, the longest mask either family can have.
  fuzz_require(bits <= 128, "a mask longer than 128 bits");
  (void)vek_addr_parse_mask_ports(text.c_str(), flags, &addr, nullptr, nullptr, nullptr);
}

void fuzz_ptr_name(const std::string &text, int family, int accept_regular) {
  vek_addr_t addr;
  if (vek_addr_parse_PTR_name(&addr, text.c_str(), family, accept_regular) != 1)
    return;
  // The longest name is the IPv6 form: 32 hex digits each with a dot, then "ip6.arpa", 72
  // characters and the terminator.
  char name[128];
  if (vek_addr_to_PTR_name(name, sizeof(name), &addr) < 0)
    return;
  vek_addr_t again;
  // The first parse may have taken a plain address when accept_regular was set. This one passes 0
  // and no fixed family, so the written text must stand as a reverse-lookup name by itself.
  fuzz_require(vek_addr_parse_PTR_name(&again, name, AF_UNSPEC, 0) == 1,
               "a written reverse-lookup name does not parse");
  fuzz_require(vek_addr_compare(&addr, &again, CMP_EXACT) == 0,
               "a written reverse-lookup name parses to another address");
}

void fuzz_onion_label(const std::string &text) {
  ed25519_public_key_t key{};
  char checksum[HS_SERVICE_ADDR_CHECKSUM_LEN_USED];
  uint8_t version = 0;
  const char *why = nullptr;
  const int parsed = hs_parse_address_no_log(text.c_str(), &key, checksum,
                                             &version, &why);
  // The second call also passes null for every output, so both ways of calling must reach the same
  // verdict.
  fuzz_require(parsed == hs_parse_address(text.c_str(), nullptr, nullptr,
                                          nullptr),
               "the quiet and the logging parse disagree");
  if (parsed < 0) {
    fuzz_require(why != nullptr, "a label refused without a reason");
    return;
  }
  // Parsing alone does not make a label valid, so one that parsed can still stop here, and only
  // valid ones are rebuilt.
  if (!hs_address_is_valid(text.c_str()))
    return;
  char built[HS_SERVICE_ADDR_BUFLEN];
  hs_build_address(&key, version, built);
  // The label's base32 text may come in either letter case, so the comparison ignores case.
  fuzz_require(strcasecmp(built, text.c_str()) == 0,
               "a valid onion label does not build back from its key");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  // Onion-label warnings read the safe-logging option.
  install_process_options();
  crypto_early_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const std::string text = input.text();
  // A selector of 41 gives case 1 and variant 5, which is odd, so the default port is 443.
  const unsigned variant = input.selector >> 3;
  switch (input.selector % 8) {
    case 0: fuzz_addr(text, variant & 1); break;
    case 1: fuzz_addr_port(text, (variant & 1) ? 443 : -1); break;
    // Variants 4, 9 and so on use the IPv6-only star flag; the others pass 0 to 3, every mix of
    // the two lowest flag bits.
    case 2: fuzz_pattern(text, variant % 5 == 4 ? ADDR_PATTERN_STAR_IPV6_ONLY
                                                : variant % 4); break;
    case 3: {
      uint16_t lo = 0, hi = 0;
      if (parse_port_range(text.c_str(), &lo, &hi) == 0)
        fuzz_require(lo <= hi, "a port range parsed backwards");
      break;
    }
    case 7: fuzz_onion_label(text); break;
    // Selectors 4, 5 and 6 land here. Variants 0 to 5 run through all six pairs of family and
    // accept_regular: variant 4 gives AF_INET with plain addresses accepted.
    default: {
      static const int families[] = {AF_UNSPEC, AF_INET, AF_INET6};
      fuzz_ptr_name(text, families[variant % 3], (variant / 3) & 1);
      break;
    }
  }
  return 0;
}
