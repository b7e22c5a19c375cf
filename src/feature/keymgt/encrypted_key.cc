// The password box of an Ed25519 secret key, and where its passphrase
// comes from.
#include "feature/keymgt/encrypted_key.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/config/config.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_pwbox.h"
#include "lib/fdio/fdio.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/term/getpass.h"

namespace {

constexpr char kBoxType[] = "Boxed Ed25519 key";
constexpr char kBoxTag[] = "master";
constexpr size_t kBoxMax = 256;
constexpr size_t kPassMax = 256;  // buffer, NUL included

// A passphrase buffer that is wiped when it goes out of scope.
struct passphrase_t {
  char buf[kPassMax] = {};
  size_t len = 0;
  ~passphrase_t() { memwipe(buf, 0, sizeof(buf)); }
};

// Where the passphrase comes from.
enum class pass_source { terminal, descriptor, none };

pass_source passphrase_source(void) {
  const or_options_t *options = get_options();
  if (options->keygen_passphrase_mode == 2)
    return pass_source::none;
  if (options->passphrase_fd_given)
    return pass_source::descriptor;
  return pass_source::terminal;
}

// Reads one passphrase into OUT. 0, or -1 when it could not be read or a
// forced (descriptor) passphrase is empty.
int get_passphrase(passphrase_t *out, const char *prompt) {
  switch (passphrase_source()) {
    case pass_source::none:
      out->len = 0;
      return 0;
    case pass_source::descriptor: {
      const ssize_t n = read_all_from_fd(get_options()->passphrase_fd, out->buf,
                                         kPassMax - 1);
      if (n <= 0)
        return -1;
      out->len = size_t(n);
      return 0;
    }
    case pass_source::terminal: {
      const ssize_t n = vek_getpass(prompt, out->buf, kPassMax);
      if (n < 0)
        return -1;
      out->len = size_t(n);
      return 0;
    }
  }
  return -1;
}

// A new passphrase, typed twice at the terminal until both agree.
int get_new_passphrase(passphrase_t *out) {
  if (passphrase_source() != pass_source::terminal)
    return get_passphrase(out, nullptr);
  for (;;) {
    passphrase_t again;
    if (get_passphrase(out, "Enter new passphrase:") < 0 ||
        get_passphrase(&again, "       One more time:") < 0)
      return -1;
    if (out->len == again.len && !memcmp(out->buf, again.buf, out->len))
      return 0;
    fprintf(stderr, "That didn't match.\n");
  }
}

// One attempt at opening BOX: 1 opened into OUT, 0 wrong passphrase, -1
// corrupt (logged).
int try_open_box(ed25519_secret_key_t *out, const uint8_t *box, size_t len,
                 const passphrase_t &pass, const char *fname) {
  uint8_t *secret = nullptr;
  size_t secret_len = 0;
  const int r =
      crypto_unpwbox(&secret, &secret_len, box, len, pass.buf, pass.len);
  int result;
  if (r == UNPWBOX_OKAY && secret_len == sizeof(out->seckey)) {
    memcpy(out->seckey, secret, sizeof(out->seckey));
    result = 1;
  } else if (r == UNPWBOX_BAD_SECRET) {
    result = 0;
  } else {
    log_err(LD_OR, "%s is corrupted.", fname);
    result = -1;
  }
  if (secret) {
    memwipe(secret, 0, secret_len);
    vek_free(secret);
  }
  return result;
}

// Opens BOX, asking again after a wrong passphrase typed at the terminal.
// Asking again could not help after a passphrase from a descriptor, with
// passphrases off, or after an empty one: no box is ever sealed under an
// empty passphrase, and an empty answer is what a closed terminal gives
// every time.
int open_box(ed25519_secret_key_t *out, const uint8_t *box, size_t len,
             const char *fname) {
  for (;;) {
    passphrase_t pass;
    if (get_passphrase(&pass, "Enter passphrase for master key:") < 0)
      return -1;
    const int r = try_open_box(out, box, len, pass, fname);
    if (r != 0)
      return r;
    if (passphrase_source() != pass_source::terminal || pass.len == 0) {
      log_err(LD_OR, "Wrong passphrase for %s.", fname);
      return -1;
    }
  }
}

}  // namespace

int read_encrypted_secret_key(ed25519_secret_key_t *out, const char *fname) {
  uint8_t box[kBoxMax];
  char *tag = nullptr;
  const ssize_t len = crypto_read_tagged_contents_from_file(
      fname, kBoxType, &tag, box, sizeof(box));
  if (len < 0) {
    const int saved_errno = errno;
    log_info(LD_OR, "%s is missing", fname);
    errno = saved_errno;
    return 0;
  }
  int r = -1;
  if (strcmp(tag, kBoxTag) == 0)
    r = open_box(out, box, size_t(len), fname);
  vek_free(tag);
  memwipe(box, 0, sizeof(box));
  if (r < 0)
    errno = EINVAL;
  return r;
}

int write_encrypted_secret_key(const ed25519_secret_key_t *key,
                               const char *fname) {
  passphrase_t pass;
  if (get_new_passphrase(&pass) < 0) {
    log_warn(LD_OR, "NO/failed passphrase");
    return -1;
  }
  if (pass.len == 0)
    return 0;
  uint8_t *box = nullptr;
  size_t box_len = 0;
  if (crypto_pwbox(&box, &box_len, key->seckey, sizeof(key->seckey), pass.buf,
                   pass.len, 0) < 0) {
    log_warn(LD_OR, "crypto_pwbox failed!?");
    return -1;
  }
  const int r = crypto_write_tagged_contents_to_file(fname, kBoxType, kBoxTag,
                                                     box, box_len);
  memwipe(box, 0, box_len);
  vek_free(box);
  return r < 0 ? -1 : 1;
}
