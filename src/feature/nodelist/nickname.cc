/*
 * Checks and takes apart the ways a relay can be written: a plain nickname, or a hex identity
 * digest with an optional leading "$" and an optional "=name" or "~name" after it. The is_legal
 * functions only judge the text, while the decoding ones turn the hex into raw bytes. Matching a
 * relay goes through the decoder first, then compares the name if one was given, and finally the
 * digest.
 */
#include "feature/nodelist/nickname.h"

#include <cstring>
#include <string_view>

#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/compat_string.h"

namespace {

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

// A separator must be followed by a legal nickname, so a digest ending in a bare "~" is refused
// here, though hex_digest_nickname_decode() accepts it with an empty name.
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

bool is_legal_nickname_or_hexdigest(const char *s) {
  vek_assert(s);
  return *s == '$' ? is_legal_hexdigest(s) : is_legal_nickname(s);
}

// Reads just the leading digits and ignores whatever follows them.
int hexdigest_to_digest(const char *s, char *digest_out) {
  if (*s == '$')
    ++s;
  if (strlen(s) < HEX_DIGEST_LEN ||
      base16_decode(digest_out, HEX_DIGEST_LEN / 2, s, HEX_DIGEST_LEN) !=
          int(HEX_DIGEST_LEN / 2))
    return -1;
  return 0;
}

// The hex is decoded last, so on failure the outputs may already be partly written and must not be
// used. Without a suffix, the qualifier is NUL and the name empty.
int hex_digest_nickname_decode(const char *s, char *digest_out,
                               char *qualifier_out, char *nickname_out) {
  vek_assert(s);
  if (*s == '$')
    ++s;
  const size_t len = strlen(s);
  if (len < HEX_DIGEST_LEN)
    return -1;
  *qualifier_out = '\0';
  nickname_out[0] = '\0';
  if (len > HEX_DIGEST_LEN) {
    const char q = s[HEX_DIGEST_LEN];
    if ((q != '=' && q != '~') || len > HEX_DIGEST_LEN + 1 + MAX_NICKNAME_LEN)
      return -1;
    *qualifier_out = q;
    // Fits because the length check above caps the name at MAX_NICKNAME_LEN, and nickname_out must
    // have room for one byte more.
    strcpy(nickname_out, s + HEX_DIGEST_LEN + 1);
  }
  if (base16_decode(digest_out, HEX_DIGEST_LEN / 2, s, HEX_DIGEST_LEN) !=
      int(HEX_DIGEST_LEN / 2))
    return -1;
  return 0;
}

bool hex_digest_nickname_matches(const char *s, const char *identity_digest,
                                 const char *nickname) {
  char digest[HEX_DIGEST_LEN / 2];
  char qualifier;
  char name[MAX_NICKNAME_LEN + 1];
  if (hex_digest_nickname_decode(s, digest, &qualifier, name) < 0)
    return false;
  // The "=" form matches no relay, whatever its digest and name.
  if (qualifier == '=')
    return false;
  if (qualifier == '~' && (!nickname || strcasecmp(name, nickname)))
    return false;
  return memcmp(digest, identity_digest, sizeof(digest)) == 0;
}
