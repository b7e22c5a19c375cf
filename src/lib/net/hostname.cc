// Host-name checks.
#include "lib/net/hostname.h"

#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

#include "lib/err/util_bug.h"
#include "lib/net/inaddr.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/util_string.h"

namespace {

// Keeps empty pieces: "a..b" gives "a", "", "b", and a trailing dot gives an empty last piece. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos)
      return parts;
    s.remove_prefix(dot + 1);
  }
}

bool valid_nonrfc_component(std::string_view c) {
  if (c.empty() || c[0] == '-' || c[0] == '_')
    return false;
  for (char ch : c) {
    if (!vek_isalnum(ch) && ch != '-' && ch != '_')
      return false;
  }
  return true;
}

bool valid_dns_label(std::string_view label) {
  // The empty test comes first because front() and back() are undefined on an empty view.
  if (label.empty() || label.size() > 63)
    return false;
  if (!vek_isalnum(label.front()) || !vek_isalnum(label.back()))
    return false;
  for (char ch : label) {
    if (!vek_isalnum(ch) && ch != '-')
      return false;
  }
  return true;
}

}  // namespace

int vek_addr_hostname_is_local(const char *name) {
  vek_assert(name);
  // The suffix includes its dot, so "printer.local" matches and "mylocal" doesn't.
  return !strcasecmp(name, "localhost") || !strcasecmp(name, "local") ||
         !strcasecmpend(name, ".local");
}

int string_is_valid_dest(const char *string) {
  if (!string || !*string)
    return 0;
  std::string text(string);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  return string_is_valid_ipv4_address(text.c_str()) ||
         string_is_valid_ipv6_address(text.c_str()) ||
         string_is_valid_nonrfc_hostname(text.c_str());
}

int string_is_valid_nonrfc_hostname(const char *string) {
  if (!string || !*string)
    return 0;
  if (string_is_valid_ipv4_address(string))
    return 0;
  std::vector<std::string_view> components = split_dots(string);
  // Drops one empty piece only: "example.com." passes, while "a.." keeps an empty component and
  // fails below.
  if (components.back().empty())
    components.pop_back();  // one trailing dot
  if (BUG(components.empty()))
    return 0;
  for (std::string_view c : components) {
    if (!valid_nonrfc_component(c))
      return 0;
  }
  return 1;
}

int name_is_valid_for_dns(const char *name) {
  vek_assert(name);
  std::string_view text(name);
  if (text.empty())
    return 0;
  const bool trailing_dot = text.back() == '.';
  // Removing a single dot leaves "." as an empty label, which the loop rejects.
  if (trailing_dot)
    text.remove_suffix(1);
  size_t encoded = 0;
  for (std::string_view label : split_dots(text)) {
    if (!valid_dns_label(label))
      return 0;
    encoded += label.size() + 1;
  }
  if (!trailing_dot)
    encoded += 1;
  return encoded < 256;
}
