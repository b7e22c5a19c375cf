// Key material from outside: tagged key files (read back from a file in a
// private temporary directory), the base64 forms of digests, Ed25519 keys
// and signatures and X25519 keys, and RSA keys in PEM and DER. What
// decodes must encode and decode to the same key.

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "driver/fuzz_crypto.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"

namespace {

// Set once at start-up; each tagged-file input then overwrites the same file.
std::string key_file;  // in a directory of our own, removed at exit

// The file has to go first, because rmdir removes only an empty directory. Cutting the path at its
// last slash drops "/key" and leaves the directory made at start-up.
void remove_key_file() {
  unlink(key_file.c_str());
  rmdir(key_file.substr(0, key_file.rfind('/')).c_str());
}

// Offers the same bytes to three readers in turn: secret key, public key and tagged contents. Any
// of them may refuse the file; a tag is released here after a successful read.
void fuzz_tagged_file(std::span<const uint8_t> in) {
  std::FILE *f = std::fopen(key_file.c_str(), "wb");
  fuzz_require(f != nullptr, "cannot write the key file");
  std::fwrite(in.data(), 1, in.size(), f);
  // Closing flushes the buffered bytes, which the readers need because they open the file again by
  // name.
  std::fclose(f);
  char *tag = nullptr;
  ed25519_secret_key_t seckey;
  if (ed25519_seckey_read_from_file(&seckey, &tag, key_file.c_str()) == 0)
    vek_free(tag);
  ed25519_public_key_t pubkey;
  if (ed25519_pubkey_read_from_file(&pubkey, &tag, key_file.c_str()) == 0)
    vek_free(tag);
  uint8_t body[256];
  const ssize_t n = crypto_read_tagged_contents_from_file(
      key_file.c_str(), "fuzz-type", &tag, body, sizeof(body));
  // The sign is tested before the cast, since a negative result turned into size_t would become a
  // huge length.
  if (n >= 0) {
    fuzz_require(size_t(n) <= sizeof(body), "a body longer than its room");
    vek_free(tag);
  }
}

// Compares decoded values and not texts, so an input may differ from the form the encoder writes
// and still pass. TextLen excludes the terminator, hence the extra byte in the buffer. T must be a
// type that its decoder fills completely, because memcmp covers all of sizeof(T).
template <typename T, size_t TextLen>
void fuzz_text_form(const std::string &text, int (*decode)(T *, const char *),
                    void (*encode)(char *, const T *)) {
  T value;
  if (decode(&value, text.c_str()) < 0)
    return;
  char written[TextLen + 1];
  encode(written, &value);
  T again;
  fuzz_require(decode(&again, written) == 0, "a written key form does not decode");
  fuzz_require(!std::memcmp(&value, &again, sizeof(T)), "a written key form decodes differently");
}

// Fits the three-argument encoder to the two-argument pointer fuzz_text_form takes; the padded
// form matches the length passed with it.
void curve25519_padded(char *out, const curve25519_public_key_t *key) {
  curve25519_public_to_base64(out, key, true);
}

// Wrapping the array in a struct gives the template a type whose sizeof is the full digest length,
// which a bare char pointer would lose.
struct digest_t { char bytes[DIGEST_LEN]; };
struct digest256_t { char bytes[DIGEST256_LEN]; };
int digest_decode(digest_t *d, const char *text) { return digest_from_base64(d->bytes, text); }
void digest_encode(char *out, const digest_t *d) { digest_to_base64(out, d->bytes); }
int digest256_decode(digest256_t *d, const char *text) { return digest256_from_base64(d->bytes, text); }
void digest256_encode(char *out, const digest256_t *d) { digest256_to_base64(out, d->bytes); }

// Borrows the key, which the caller still frees. A key the encoder refuses is passed over and does
// not count as a failure.
void check_rsa_der(crypto_pk_t *key, bool is_private) {
  char der[8192];
  const int n = is_private ? crypto_pk_asn1_encode_private(key, der, sizeof(der))
                           : crypto_pk_asn1_encode(key, der, sizeof(der));
  if (n < 0)
    return;
  crypto_pk_t *again = is_private ? crypto_pk_asn1_decode_private(der, size_t(n), -1)
                                  : crypto_pk_asn1_decode(der, size_t(n));
  fuzz_require(again != nullptr, "an encoded RSA key does not decode");
  fuzz_require(crypto_pk_eq_keys(key, again), "an encoded RSA key decodes differently");
  crypto_pk_free(again);
}

void fuzz_rsa(const std::string &text, unsigned form) {
  crypto_pk_t *key = nullptr;
  bool is_private = false;
  switch (form % 5) {
    case 0:
      key = crypto_pk_asn1_decode(text.data(), text.size());
      break;
    case 1:
      key = crypto_pk_asn1_decode_private(text.data(), text.size(), 1024);
      is_private = true;
      break;
    case 2:
      key = crypto_pk_base64_decode_private(text.data(), text.size());
      is_private = true;
      break;
    // Forms 3 and 4 read PEM into a key object that must exist beforehand, whereas the other
    // decoders return a new one.
    default: {
      key = crypto_pk_new();
      is_private = form % 5 == 4;
      const int r = is_private
                        ? crypto_pk_read_private_key_from_string(key, text.data(), text.size())
                        : crypto_pk_read_public_key_from_string(key, text.data(), text.size());
      if (r < 0)
        crypto_pk_free(key);
      break;
    }
  }
  if (!key)
    return;
  check_rsa_der(key, is_private);
  crypto_pk_free(key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_crypto();
  // A writable array is needed because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/vek-fuzz-keys.XXXXXX";
  fuzz_require(mkdtemp(dir) != nullptr, "cannot make a temporary directory");
  key_file = std::string(dir) + "/key";
  // Registered once key_file holds its path. Exit handlers run in reverse order, so this one runs
  // before the string is destroyed.
  std::atexit(remove_key_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const std::string text = input.text();
  switch (input.selector % 7) {
    case 0: fuzz_tagged_file(input.rest); break;
    case 1: fuzz_text_form<digest_t, BASE64_DIGEST_LEN>(text, digest_decode, digest_encode); break;
    case 2: fuzz_text_form<digest256_t, BASE64_DIGEST256_LEN>(text, digest256_decode, digest256_encode); break;
    case 3: fuzz_text_form<ed25519_public_key_t, ED25519_BASE64_LEN>(text, ed25519_public_from_base64, ed25519_public_to_base64); break;
    case 4: fuzz_text_form<ed25519_signature_t, ED25519_SIG_BASE64_LEN>(text, ed25519_signature_from_base64, ed25519_signature_to_base64); break;
    case 5: fuzz_text_form<curve25519_public_key_t, CURVE25519_BASE64_PADDED_LEN>(text, curve25519_public_from_base64, curve25519_padded); break;
    // The quotient picks the RSA form independently of the remainder that led here: selector 13
    // gives 13 % 7 = 6 and 13 / 7 = 1, a private key in DER, while 27 gives 6 and 3, a public key
    // in PEM.
    default: fuzz_rsa(text, input.selector / 7); break;
  }
  return 0;
}
