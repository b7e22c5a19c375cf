// Base16, base32, base64 and PEM decoding. What decodes must encode and
// decode again to the same bytes.

#include <vector>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/pem.h"

namespace {

using bytes_t = std::vector<uint8_t>;

void check_same(const bytes_t &first, const bytes_t &again) {
  fuzz_require(first == again, "decode(encode(x)) differs from x");
}

void fuzz_base16(const std::string &text) {
  // Two digits make one byte, so 5 characters give 5 / 2 + 1 = 3 bytes; the extra one keeps the
  // buffer non-empty for empty text.
  bytes_t out(text.size() / 2 + 1);
  const int n = base16_decode(out.data(), out.size(), text.data(), text.size());
  if (n < 0)
    return;
  out.resize(size_t(n));
  std::string hex(2 * out.size() + 1, '\0');
  base16_encode(hex.data(), hex.size(), out.data(), out.size());
  bytes_t again(out.size() + 1);
  const int m = base16_decode(again.data(), again.size(), hex.data(), hex.size() - 1);
  fuzz_require(m == n, "hex round trip length");
  again.resize(size_t(m));
  check_same(out, again);
}

void fuzz_base32(const std::string &text) {
  // Each character carries 5 bits: 8 characters hold 40 bits, or 5 bytes, and the buffer gets 6.
  bytes_t out(text.size() * 5 / 8 + 1);
  const int n = base32_decode(out.data(), out.size(), text.data(), text.size());
  if (n < 0)
    return;
  out.resize(size_t(n));
  std::string b32(base32_encoded_size(out.size()), '\0');
  base32_encode(b32.data(), b32.size(), out.data(), out.size());
  const size_t chars = b32.size() - 1;
  bytes_t again(chars * 5 / 8 + 1);
  const int m = base32_decode(again.data(), again.size(), b32.data(), chars);
  // A longer second decode is accepted here, unlike in the other round trips; the resize to n then
  // cuts the surplus before comparing.
  fuzz_require(m >= n, "base32 round trip lost bytes");
  again.resize(size_t(n));
  check_same(out, again);
}

void fuzz_base64(const std::string &text, int flags) {
  bytes_t out(base64_decode_maxsize(text.size()));
  const int n = base64_decode(out.data(), out.size(), text.data(), text.size());
  // Zero decoded bytes also end the check, whereas the hex and base32 checks carry an empty result
  // through the round trip.
  if (n <= 0)
    return;
  out.resize(size_t(n));
  std::string b64(base64_encode_size(out.size(), flags) + 1, '\0');
  const int chars = base64_encode(b64.data(), b64.size(), out.data(), out.size(), flags);
  fuzz_require(chars >= 0, "base64 encode failed");
  bytes_t again(base64_decode_maxsize(size_t(chars)));
  // The length comes from the encoder's return value, not from b64.size(), so unused room at the
  // end of the buffer is not decoded.
  const int m = base64_decode(again.data(), again.size(), b64.data(), size_t(chars));
  fuzz_require(m == n, "base64 round trip length");
  again.resize(size_t(m));
  check_same(out, again);
}

void fuzz_pem(const std::string &text) {
  static const char *const objtypes[] = {"RSA PUBLIC KEY", "ED25519 CERT"};
  // The same text is tried under each label, and a failed decode moves on to the next label
  // instead of ending the check.
  for (const char *objtype : objtypes) {
    bytes_t out(text.size() + 1);
    const int n = pem_decode(out.data(), out.size(), text.data(), text.size(), objtype);
    if (n < 0)
      continue;
    out.resize(size_t(n));
    std::string pem(pem_encoded_size(out.size(), objtype), '\0');
    fuzz_require(pem_encode(pem.data(), pem.size(), out.data(), out.size(), objtype) == 0,
                 "pem encode failed");
    bytes_t again(out.size() + 1);
    const int m = pem_decode(again.data(), again.size(), pem.data(), pem.size() - 1, objtype);
    fuzz_require(m == n, "pem round trip length");
    again.resize(size_t(m));
    check_same(out, again);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Declared first, so it is destroyed last and its count covers the whole round trip.
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const std::string text = input.text();
  // Selector 7 gives 7 % 5 = 2, single-line base64; an empty input has selector 0 and sends empty
  // text to the hex check.
  switch (input.selector % 5) {
    case 0: fuzz_base16(text); break;
    case 1: fuzz_base32(text); break;
    case 2: fuzz_base64(text, 0); break;
    // The flag changes only the re-encoding; the input text is decoded just as in the case above.
    case 3: fuzz_base64(text, BASE64_ENCODE_MULTILINE); break;
    default: fuzz_pem(text); break;
  }
  return 0;
}
