#include "feature/nodelist/nickname.h"

#include <cstring>
#include <string_view>

#include "lib/err/util_bug.h"
#include "lib/string/compat_ctype.h"

namespace {

// Hexadecimal digits of an identity digest.
constexpr size_t HEX_DIGEST_LEN = 40;

bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c))
      return false;
  }
  return true;
}

}  // namespace

bool is_legal_nickname(const char *s) {
  vek_assert(s);
  const size_t len = strlen(s);
  return len > 0 && len <= MAX_NICKNAME_LEN &&
         all_of(s, [](char c) { return vek_isalnum(c); });
}

bool is_legal_hexdigest(const char *s) {
  vek_assert(s);
  if (*s == '$')
    ++s;
  const std::string_view text(s);
  if (text.size() < HEX_DIGEST_LEN ||
      !all_of(text.substr(0, HEX_DIGEST_LEN),
              [](char c) { return vek_isxdigit(c); }))
    return false;
  if (text.size() == HEX_DIGEST_LEN)
    return true;
  const char sep = text[HEX_DIGEST_LEN];
  return (sep == '=' || sep == '~') &&
         is_legal_nickname(s + HEX_DIGEST_LEN + 1);
}
