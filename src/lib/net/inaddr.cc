// Strict IPv4 and IPv6 literals.
#include "lib/net/inaddr.h"

#include <cstring>
#include <sys/socket.h>

#include "lib/string/compat_ctype.h"
#include "lib/string/printf.h"

namespace {

// The four numbers of a dotted quad: each one to three decimal digits, no
// leading zero on two or more, at most 255, dots between and nothing after
// the fourth. Read by hand: relay addresses come by the thousand in every
// consensus.
bool parse_dotted_quad(const char *str, unsigned q[4]) {
  const char *p = str;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *p++ != '.')
      return false;
    unsigned value = 0;
    int digits = 0;
    for (; digits < 3 && vek_isdigit(p[digits]); ++digits)
      value = value * 10 + unsigned(p[digits] - '0');
    if (digits == 0 || (digits > 1 && p[0] == '0') || value > 255)
      return false;
    q[i] = value;
    p += digits;
  }
  return *p == '\0';
}

// Where the dotted IPv4 tail of an IPv6 text starts (just after a ':'),
// or the end of the text when there is none; NULL when the text is bad.
const char *ipv6_dotted_tail(const char *src, const char *first_dot) {
  if (!first_dot)
    return src + strlen(src);
  if (first_dot == src)
    return nullptr;
  const char *p = first_dot;
  while (p > src && vek_isdigit(p[-1]))
    --p;
  if (p == src || p[-1] != ':')
    return nullptr;
  return p;
}

struct ipv6_words {
  uint16_t w[8] = {};
  int n_hex = 0;    // hexadecimal words read
  int gap = -1;     // word index of "::", or -1
};

// Scans the hexadecimal part [S, EOW) into OUT. False for bad text.
bool scan_ipv6_hex(const char *s, const char *eow, ipv6_words *out) {
  if (s == eow)
    return false;
  while (s < eow) {
    if (out->n_hex > 7)
      return false;
    if (vek_isxdigit(*s)) {
      unsigned value = 0;
      int digits = 0;
      while (s < eow && vek_isxdigit(*s) && digits <= 4) {
        value = value * 16 + unsigned(vek_hex_digit_value(*s));
        ++s;
        ++digits;
      }
      if (digits > 4 || (s < eow && *s != ':'))
        return false;
      out->w[out->n_hex++] = uint16_t(value);
      if (s < eow)
        ++s;  // the ':' after the word
    } else if (*s == ':' && out->n_hex > 0 && out->gap < 0) {
      out->gap = out->n_hex;
      ++s;
    } else if (*s == ':' && out->n_hex == 0 && s + 1 < eow && s[1] == ':' &&
               out->gap < 0) {
      out->gap = 0;
      s += 2;
    } else {
      return false;
    }
  }
  return true;
}

int inet_pton6(const char *src, struct in6_addr *dst) {
  const size_t len = strlen(src);
  if (len >= 3 && src[len - 1] == ':' && src[len - 2] != ':')
    return 0;

  ipv6_words words;
  const char *dot = strchr(src, '.');
  const char *eow = ipv6_dotted_tail(src, dot);
  if (!eow)
    return 0;
  int n_dotted = 0;
  if (dot) {
    unsigned q[4];
    if (!parse_dotted_quad(eow, q))
      return 0;
    words.w[6] = uint16_t(q[0] << 8 | q[1]);
    words.w[7] = uint16_t(q[2] << 8 | q[3]);
    n_dotted = 2;
  }
  if (!scan_ipv6_hex(src, eow, &words))
    return 0;

  const int n_set = words.n_hex + n_dotted;
  if (n_set > 8 || (n_set == 8 && words.gap >= 0) ||
      (n_set < 8 && words.gap < 0))
    return 0;

  uint16_t out[8] = {};
  const int hex_end = 8 - n_dotted;  // where the hexadecimal words stop
  const int before_gap = words.gap >= 0 ? words.gap : words.n_hex;
  const int after_gap = words.n_hex - before_gap;
  for (int i = 0; i < before_gap; ++i)
    out[i] = words.w[i];
  for (int i = 0; i < after_gap; ++i)
    out[hex_end - after_gap + i] = words.w[before_gap + i];
  if (n_dotted) {
    out[6] = words.w[6];
    out[7] = words.w[7];
  }
  for (int i = 0; i < 8; ++i) {
    dst->s6_addr[2 * i] = uint8_t(out[i] >> 8);
    dst->s6_addr[2 * i + 1] = uint8_t(out[i] & 0xff);
  }
  return 1;
}

// The longest run of at least two zero words (the first on a tie), as
// [start, start + len); len 0 when there is none.
void longest_zero_run(const uint16_t w[8], int *start, int *len) {
  *start = -1;
  *len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0)
      ++j;
    if (j - i > *len) {
      *start = i;
      *len = j - i;
    }
    i = j;
  }
  if (*len < 2)
    *len = 0;
}

// Writes the IPv6 text of ADDR into BUF (at least 64 bytes).
void format_ipv6(const uint8_t *a, char *buf, size_t buflen) {
  uint16_t w[8];
  for (int i = 0; i < 8; ++i)
    w[i] = uint16_t(a[2 * i] << 8 | a[2 * i + 1]);
  if (!w[0] && !w[1] && !w[2] && !w[3] && !w[4] && w[5] == 0xffff) {
    vek_snprintf(buf, buflen, "::%x:%d.%d.%d.%d", unsigned(w[5]), a[12],
                 a[13], a[14], a[15]);
    return;
  }
  if (!w[0] && !w[1] && !w[2] && !w[3] && !w[4] && !w[5] && w[6] && w[7]) {
    vek_snprintf(buf, buflen, "::%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
    return;
  }
  int run_start, run_len;
  longest_zero_run(w, &run_start, &run_len);
  char *cp = buf;
  for (int i = 0; i < 8; ++i) {
    if (run_len && i == run_start) {
      *cp++ = ':';
      if (i == 0)
        *cp++ = ':';
      i += run_len - 1;
      continue;
    }
    cp += vek_snprintf(cp, buflen - size_t(cp - buf), "%x", unsigned(w[i]));
    if (i != 7)
      *cp++ = ':';
  }
  *cp = '\0';
}

}  // namespace

int vek_inet_aton(const char *str, struct in_addr *addr) {
  unsigned q[4];
  if (!parse_dotted_quad(str, q))
    return 0;
  addr->s_addr = htonl(q[0] << 24 | q[1] << 16 | q[2] << 8 | q[3]);
  return 1;
}

int vek_inet_ntoa(const struct in_addr *in, char *buf, size_t buf_len) {
  uint32_t a = ntohl(in->s_addr);
  return vek_snprintf(buf, buf_len, "%d.%d.%d.%d", int(a >> 24 & 0xff),
                      int(a >> 16 & 0xff), int(a >> 8 & 0xff),
                      int(a & 0xff));
}

int vek_inet_pton(int af, const char *src, void *dst) {
  if (af == AF_INET)
    return vek_inet_aton(src, static_cast<struct in_addr *>(dst));
  if (af == AF_INET6)
    return inet_pton6(src, static_cast<struct in6_addr *>(dst));
  return -1;
}

const char *vek_inet_ntop(int af, const void *src, char *dst, size_t len) {
  char buf[64];
  if (af == AF_INET) {
    if (vek_inet_ntoa(static_cast<const struct in_addr *>(src), dst, len) < 0)
      return nullptr;
    return dst;
  }
  if (af != AF_INET6)
    return nullptr;
  format_ipv6(static_cast<const struct in6_addr *>(src)->s6_addr, buf,
              sizeof(buf));
  if (strlen(buf) + 1 > len)
    return nullptr;
  memcpy(dst, buf, strlen(buf) + 1);
  return dst;
}

int string_is_valid_ipv4_address(const char *string) {
  struct in_addr addr;
  return vek_inet_pton(AF_INET, string, &addr) == 1;
}

int string_is_valid_ipv6_address(const char *string) {
  struct in6_addr addr;
  return vek_inet_pton(AF_INET6, string, &addr) == 1;
}
