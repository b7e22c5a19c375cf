// Tagged key files: a 32-byte text header naming the type and a tag, then
// a binary body; and the Ed25519 key files built on them.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

#include "lib/crypt_ops/crypto_format.h"
#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"

namespace {

constexpr size_t kHeaderLen = 32;
constexpr size_t kMaxTypeLen = 28;

// The header of FILE when it reads "== TYPESTRING: <tag> ==" followed only
// by zero bytes; the tag goes to *TAG_OUT. 0 or -1.
int parse_header(std::span<const uint8_t> file, const char *typestring,
                 char **tag_out) {
  const char *h = reinterpret_cast<const char *>(file.data());
  // The scan is bounded because a header read from disk may have no NUL in its 32 bytes.
  const size_t text_len = strnlen(h, kHeaderLen);
  // Anything nonzero after the first NUL is refused, so no stray bytes can hide in the padding.
  for (size_t i = text_len; i < kHeaderLen; ++i) {
    if (h[i] != 0) return -1;
  }
  const std::string_view text(h, text_len);
  // The minimum of 6 matters: "== ==" has 5 characters yet passes both the prefix and suffix tests
  // by sharing its space, and the subtraction below would then wrap.
  if (text_len < 6 || !text.starts_with("== ") || !text.ends_with(" ==")) {
    return -1;
  }
  // Strips three characters at each end. For "== ed25519v1-public: x ==", 25 characters long, this
  // leaves the 19 of "ed25519v1-public: x"; the type takes 16, the separator 2, and the tag is
  // "x".
  const std::string_view inner = text.substr(3, text_len - 6);
  const std::string_view type(typestring);
  // Demanding ": " straight after the type keeps a type that is merely the start of a longer one
  // from matching, as "ed25519v1" would against "ed25519v1-secret".
  if (type.size() > kMaxTypeLen || !inner.starts_with(type) ||
      !inner.substr(type.size()).starts_with(": ")) {
    return -1;
  }
  const std::string_view tag = inner.substr(type.size() + 2);
  *tag_out = vek_strndup(tag.data(), tag.size());
  return 0;
}

// The body length of a well-formed FILE copied into DATA_OUT, or -1.
ssize_t parse_tagged(std::span<const uint8_t> file, const char *typestring,
                     char **tag_out, uint8_t *data_out, ssize_t room) {
  // The order protects the arithmetic: the size is known to cover the header before it is
  // subtracted, and a negative room is rejected before the cast would turn it into a huge limit.
  if (file.size() < kHeaderLen || room < 0 ||
      file.size() - kHeaderLen > size_t(room)) {
    return -1;
  }
  // The tag is allocated as the last step that can fail, after the size checks, so a -1 from here
  // never leaves a string for the caller to free.
  if (parse_header(file, typestring, tag_out) < 0) return -1;
  const size_t body_len = file.size() - kHeaderLen;
  if (body_len) memcpy(data_out, file.data() + kHeaderLen, body_len);
  return ssize_t(body_len);
}

}  // namespace

int crypto_write_tagged_contents_to_file(const char *fname,
                                         const char *typestring,
                                         const char *tag, const uint8_t *data,
                                         size_t datalen) {
  char header[kHeaderLen];
  memset(header, 0, sizeof header);
  // The fixed characters take 8 of the 31 available, so type and tag together may have 23. With
  // "ed25519v1-secret" that leaves 7 for the tag. Failing here happens before the file is touched.
  if (vek_snprintf(header, sizeof header, "== %s: %s ==", typestring, tag) <
      0) {
    return -1;
  }
  // The full 32-byte header is written, zero padding included, so the body always starts at offset
  // 32. The list only points at these two stack entries, which must outlive the write.
  sized_chunk_t chunks[2] = {
      {header, sizeof header},
      {reinterpret_cast<const char *>(data), datalen},
  };
  smartlist_t *list = smartlist_new();
  smartlist_add(list, &chunks[0]);
  smartlist_add(list, &chunks[1]);
  const int r = write_chunks_to_file(fname, list, 1, 0);
  smartlist_free(list);
  return r;
}

ssize_t crypto_read_tagged_contents_from_file(const char *fname,
                                              const char *typestring,
                                              char **tag_out,
                                              uint8_t *data_out,
                                              ssize_t data_out_len) {
  *tag_out = nullptr;
  struct stat st;
  char *content =
      read_file_to_str(fname, READ_FILE_BINARY | READ_FILE_MISSING_OK, &st);
  if (!content) return -1;
  // The length comes from the file status and not from strlen, because the header padding and the
  // body may contain zero bytes.
  const size_t size = size_t(st.st_size);
  const ssize_t r =
      parse_tagged(std::span(reinterpret_cast<const uint8_t *>(content), size),
                   typestring, tag_out, data_out, data_out_len);
  // The content may be a secret key, so it is wiped before its memory is released, whether or not
  // it parsed.
  memwipe(content, 0, size);
  vek_free(content);
  // Set after the cleanup so that nothing in between can replace the code. The earlier return for
  // an unreadable file keeps the errno of the read.
  if (r < 0) errno = EINVAL;
  return r;
}

namespace {

// Reads a key file whose body must be exactly LEN bytes.
int read_key_file(uint8_t *out, size_t len, char **tag_out,
                  const char *filename, const char *typestring) {
  const ssize_t n = crypto_read_tagged_contents_from_file(
      filename, typestring, tag_out, out, ssize_t(len));
  // A body longer than the key was already refused for lack of room, so a nonnegative count that
  // differs here means a short one.
  if (n == ssize_t(len)) return 0;
  if (n >= 0) errno = EINVAL;
  // A short body still parsed and produced a tag, which must be released because callers get no
  // tag on failure. The output may by then hold the short body's bytes, so it must not be used
  // after -1.
  vek_free(*tag_out);
  return -1;
}

}  // namespace

int ed25519_seckey_write_to_file(const ed25519_secret_key_t *seckey,
                                 const char *filename, const char *tag) {
  // The type text must stay identical to the one in the matching reader, or files already on disk
  // stop loading.
  return crypto_write_tagged_contents_to_file(filename, "ed25519v1-secret",
                                              tag, seckey->seckey,
                                              sizeof seckey->seckey);
}

int ed25519_seckey_read_from_file(ed25519_secret_key_t *seckey_out,
                                  char **tag_out, const char *filename) {
  return read_key_file(seckey_out->seckey, sizeof seckey_out->seckey, tag_out,
                       filename, "ed25519v1-secret");
}

int ed25519_pubkey_write_to_file(const ed25519_public_key_t *pubkey,
                                 const char *filename, const char *tag) {
  return crypto_write_tagged_contents_to_file(filename, "ed25519v1-public",
                                              tag, pubkey->pubkey,
                                              sizeof pubkey->pubkey);
}

int ed25519_pubkey_read_from_file(ed25519_public_key_t *pubkey_out,
                                  char **tag_out, const char *filename) {
  return read_key_file(pubkey_out->pubkey, sizeof pubkey_out->pubkey, tag_out,
                       filename, "ed25519v1-public");
}
