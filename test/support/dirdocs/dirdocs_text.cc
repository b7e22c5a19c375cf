/*
 * Encodes and hashes raw bytes for generated documents, and edits those documents by line. The
 * encoders size a buffer for the C routine's terminating NUL, then trim it from the string. The
 * edits share one search for the first line with a given first word and change the text only after
 * it succeeds.
 */
#include "support/dirdocs/dirdocs_text.h"

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"

std::string dirdocs_iso(time_t t) {
  char buf[ISO_TIME_LEN + 1];
  format_iso_time(buf, t);
  return buf;
}

std::string dirdocs_b64(std::string_view raw) {
  // The size allows for padding and the NUL; the resize cuts to what was written. For 20 bytes
  // that is 29 cut to 27. An encoding error gives "".
  std::string out(base64_encode_size(raw.size(), 0) + 1, '\0');
  const int n = base64_encode_nopad(out.data(), out.size(), raw.data(),
                                    raw.size());
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

std::string dirdocs_hex(std::string_view raw) {
  std::string out(raw.size() * 2 + 1, '\0');
  base16_encode(out.data(), out.size(), raw.data(), raw.size());
  out.pop_back();
  return out;
}

std::string dirdocs_sha1(std::string_view text) {
  char d[DIGEST_LEN];
  crypto_digest(d, text.data(), text.size());
  // The length is passed because a raw digest may contain zero bytes.
  return std::string(d, sizeof d);
}

std::string dirdocs_sha256(std::string_view text) {
  char d[DIGEST256_LEN];
  crypto_digest256(d, text.data(), text.size(), DIGEST_SHA256);
  return std::string(d, sizeof d);
}

// Takes whole 64-bit draws, lowest byte first whatever the machine's byte order, and drops the
// surplus: 12 bytes use two draws and discard 4. Two calls for 3 bytes therefore differ from one
// call for 6.
std::string dirdocs_rng::bytes(size_t n) {
  std::string out;
  out.reserve(n + 8);
  while (out.size() < n) {
    uint64_t v = gen_();
    for (int i = 0; i < 8; ++i, v >>= 8)
      out.push_back(char(v & 0xff));
  }
  out.resize(n);
  return out;
}

namespace {

// The offset of the first line whose first word is KEYWORD, or npos.
size_t find_line(const std::string &text, std::string_view keyword) {
  for (size_t at = 0; at < text.size();) {
    const std::string_view rest = std::string_view(text).substr(at);
    // The character after the keyword must end the word, so "p" does not match a "params" line.
    // The size test comes first to keep the index in range at the end of the text.
    if (rest.substr(0, keyword.size()) == keyword &&
        (rest.size() == keyword.size() || rest[keyword.size()] == ' ' ||
         rest[keyword.size()] == '\n'))
      return at;
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos)
      break;
    at = nl + 1;
  }
  return std::string::npos;
}

size_t line_end(const std::string &text, size_t at) {
  const size_t nl = text.find('\n', at);
  return nl == std::string::npos ? text.size() : nl + 1;
}

}  // namespace

bool dirdocs_replace_line(std::string *text, std::string_view keyword,
                          std::string_view lines) {
  const size_t at = find_line(*text, keyword);
  if (at == std::string::npos)
    return false;
  // The range includes the newline, so empty LINES leaves no blank line behind.
  text->replace(at, line_end(*text, at) - at, lines);
  return true;
}

namespace {

// Inserts LINES at the start of the first line matching KEYWORD, or after
// its end.
bool insert_at_line(std::string *text, std::string_view keyword,
                    std::string_view lines, bool after) {
  const size_t at = find_line(*text, keyword);
  if (at == std::string::npos)
    return false;
  text->insert(after ? line_end(*text, at) : at, lines);
  return true;
}

}  // namespace

bool dirdocs_insert_before(std::string *text, std::string_view keyword,
                           std::string_view lines) {
  return insert_at_line(text, keyword, lines, false);
}

bool dirdocs_insert_after(std::string *text, std::string_view keyword,
                          std::string_view lines) {
  return insert_at_line(text, keyword, lines, true);
}
