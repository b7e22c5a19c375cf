#include "feature/dirauth/keypin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/fdio/fdio.h"
#include "lib/fs/files.h"
#include "lib/fs/mmap.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/compat_ctype.h"

namespace {

constexpr size_t kEd25519KeyLen = 32;
constexpr size_t kRsaB64Len = 27;
constexpr size_t kEdB64Len = 43;

struct keypin_ent_t {
  uint8_t rsa_id[DIGEST_LEN];
  uint8_t ed25519_key[kEd25519KeyLen];
};

// Both maps hold the same entries; the entries are freed when they leave
// both.
digestmap_t *rsamap = nullptr;
digest256map_t *edmap = nullptr;
int journal_fd = -1;

void ensure_maps() {
  if (!rsamap)
    rsamap = digestmap_new();
  if (!edmap)
    edmap = digest256map_new();
}

keypin_ent_t *find_rsa(const uint8_t *rsa_id) {
  return rsamap ? static_cast<keypin_ent_t *>(digestmap_get(
                      rsamap, reinterpret_cast<const char *>(rsa_id)))
                : nullptr;
}

keypin_ent_t *find_ed(const uint8_t *ed_key) {
  return edmap ? static_cast<keypin_ent_t *>(digest256map_get(edmap, ed_key))
               : nullptr;
}

void forget(keypin_ent_t *ent) {
  digestmap_remove(rsamap, reinterpret_cast<const char *>(ent->rsa_id));
  digest256map_remove(edmap, ent->ed25519_key);
  vek_free(ent);
}

// Stores ENT (taken), replacing any entry that shares a key with it: 0
// when the pair was already there (ENT freed), 1 when nothing was
// replaced, -1 when a conflicting entry was dropped for it.
int add_or_replace(keypin_ent_t *ent) {
  ensure_maps();
  keypin_ent_t *by_rsa = find_rsa(ent->rsa_id);
  keypin_ent_t *by_ed = find_ed(ent->ed25519_key);
  if (by_rsa && !memcmp(by_rsa->ed25519_key, ent->ed25519_key,
                        kEd25519KeyLen)) {
    vek_free(ent);
    return 0;
  }
  int result = 1;
  if (by_rsa) {
    forget(by_rsa);
    result = -1;
  }
  if (by_ed && by_ed != by_rsa) {
    forget(by_ed);
    result = -1;
  }
  digestmap_set(rsamap, reinterpret_cast<const char *>(ent->rsa_id), ent);
  digest256map_set(edmap, ent->ed25519_key, ent);
  return result;
}

std::string journal_line(const keypin_ent_t *ent) {
  char rsa[kRsaB64Len + 4], ed[kEdB64Len + 4];
  base64_encode_nopad(rsa, sizeof(rsa), ent->rsa_id, DIGEST_LEN);
  base64_encode_nopad(ed, sizeof(ed), ent->ed25519_key, kEd25519KeyLen);
  std::string line = rsa;
  line += ' ';
  line += ed;
  line += '\n';
  return line;
}

void journal_append(const keypin_ent_t *ent) {
  if (journal_fd < 0)
    return;
  const std::string line = journal_line(ent);
  if (write_all_to_fd(journal_fd, line.data(), line.size()) < 0) {
    log_warn(LD_DIRSERV,
             "Error while adding a line to the key-pinning journal: %s",
             strerror(errno));
    keypin_close_journal();
  }
}

int check_and_add_impl(const uint8_t *rsa_id, const uint8_t *ed_key,
                       bool do_not_add, bool replace) {
  if (const keypin_ent_t *ent = find_rsa(rsa_id)) {
    if (!memcmp(ent->ed25519_key, ed_key, kEd25519KeyLen))
      return KEYPIN_FOUND;
    if (!replace)
      return KEYPIN_MISMATCH;
  }
  if (!replace && find_ed(ed_key))
    return KEYPIN_MISMATCH;
  if (do_not_add)
    return KEYPIN_NOT_FOUND;
  auto *ent = static_cast<keypin_ent_t *>(vek_malloc(sizeof(keypin_ent_t)));
  memcpy(ent->rsa_id, rsa_id, DIGEST_LEN);
  memcpy(ent->ed25519_key, ed_key, kEd25519KeyLen);
  add_or_replace(ent);
  journal_append(ent);
  return KEYPIN_ADDED;
}

// One journal line (no newline) as an entry; null when it is not one.
keypin_ent_t *parse_entry(std::string_view line) {
  if (line.size() != KEYPIN_JOURNAL_LINE_LEN || line[kRsaB64Len] != ' ')
    return nullptr;
  keypin_ent_t parsed;
  if (base64_decode(parsed.rsa_id, sizeof(parsed.rsa_id), line.data(),
                    kRsaB64Len) != DIGEST_LEN ||
      base64_decode(parsed.ed25519_key, sizeof(parsed.ed25519_key),
                    line.data() + kRsaB64Len + 1,
                    kEdB64Len) != int(kEd25519KeyLen))
    return nullptr;
  auto *ent = static_cast<keypin_ent_t *>(vek_malloc(sizeof(keypin_ent_t)));
  *ent = parsed;
  return ent;
}

bool all_blank(std::string_view line) {
  for (char c : line)
    if (!vek_isspace(c))
      return false;
  return true;
}

}  // namespace

int keypin_check_and_add(const uint8_t *rsa_id_digest,
                         const uint8_t *ed25519_id_key,
                         int replace_existing_entry) {
  return check_and_add_impl(rsa_id_digest, ed25519_id_key, false,
                            replace_existing_entry != 0);
}

int keypin_check(const uint8_t *rsa_id_digest, const uint8_t *ed25519_id_key) {
  return check_and_add_impl(rsa_id_digest, ed25519_id_key, true, false);
}

int keypin_check_lone_rsa(const uint8_t *rsa_id_digest) {
  return find_rsa(rsa_id_digest) ? KEYPIN_MISMATCH : KEYPIN_NOT_FOUND;
}

int keypin_load_journal_impl(const char *data, size_t size) {
  std::string_view rest(data, size);
  int n_entries = 0, n_corrupt = 0, n_duplicates = 0, n_conflicts = 0;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view()
                                        : rest.substr(nl + 1);
    if (line.empty() || line[0] == '#' || line[0] == '@')
      continue;
    if (keypin_ent_t *ent = parse_entry(line)) {
      ++n_entries;
      const int r = add_or_replace(ent);
      if (r == 0)
        ++n_duplicates;
      else if (r < 0)
        ++n_conflicts;
    } else if (!all_blank(line)) {
      ++n_corrupt;
    }
  }
  log_fn(n_corrupt || n_duplicates ? LOG_NOTICE : LOG_INFO, LD_DIRSERV,
         "Loaded %d entries from keypin journal. Found %d corrupt lines "
         "(ignored), %d duplicates (harmless), and %d conflicts (resolved in "
         "favor of more recent entry).",
         n_entries, n_corrupt, n_duplicates, n_conflicts);
  return 0;
}

int keypin_load_journal(const char *fname) {
  vek_mmap_t *map = vek_mmap_file(fname);
  if (!map)
    return errno == ENOENT || errno == ERANGE ? 0 : -1;
  keypin_load_journal_impl(map->data, map->size);
  vek_munmap_file(map);
  return 0;
}

int keypin_open_journal(const char *fname) {
  keypin_close_journal();
  const int fd =
      vek_open_cloexec(fname, O_WRONLY | O_CREAT | O_SYNC, 0600);
  if (fd < 0)
    return -1;
  std::string opened = "\n@opened-at " + iso_time_string(time(nullptr)) + "\n";
  if (lseek(fd, 0, SEEK_END) < 0 ||
      write_all_to_fd(fd, opened.data(), opened.size()) < 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  journal_fd = fd;
  return 0;
}

int keypin_close_journal(void) {
  if (journal_fd >= 0)
    close(journal_fd);
  journal_fd = -1;
  return 0;
}

void keypin_clear(void) {
  int bad = 0;
  if (rsamap) {
    digestmap_iter_t *it = digestmap_iter_init(rsamap);
    while (!digestmap_iter_done(it)) {
      const char *key;
      void *val;
      digestmap_iter_get(it, &key, &val);
      auto *ent = static_cast<keypin_ent_t *>(val);
      if (edmap && digest256map_remove(edmap, ent->ed25519_key) != ent)
        ++bad;
      vek_free(ent);
      it = digestmap_iter_next_rmv(rsamap, it);
    }
  }
  if (edmap)
    bad += digest256map_size(edmap);
  digestmap_free(rsamap, nullptr);
  digest256map_free(edmap, nullptr);
  if (bad)
    log_warn(LD_BUG, "Found %d discrepancies in the keypin database.", bad);
}

int keypin_count(void) { return rsamap ? digestmap_size(rsamap) : 0; }
