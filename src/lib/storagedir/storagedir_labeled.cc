// Labelled files: "key value\n" label lines, one NUL byte, then the body.
#include <cerrno>
#include <cstring>
#include <string_view>

#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/fs/mmap.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/memarea/memarea.h"
#include "lib/storagedir/storagedir.h"
#include "lib/storagedir/storagedir_st.h"

namespace {

// The label text is read back with the configuration-line parser, so a key
// must be one non-empty word and a value one line.
bool label_can_round_trip(const config_line_t *line) {
  const std::string_view key(line->key);
  if (key.empty() || key.find_first_of(" \t\r\n\v\f") != key.npos)
    return false;
  // Only a line feed is refused here; blanks inside a value are accepted, unlike in a key.
  return std::strchr(line->value, '\n') == nullptr;
}

bool labels_can_round_trip(const config_line_t *labels) {
  // All labels are checked before anything is written, so one bad label means no file at all. An
  // empty (NULL) list passes.
  for (const config_line_t *line = labels; line; line = line->next) {
    if (!label_can_round_trip(line)) {
      log_warn(LD_FS, "Refusing to save a label that could not be read "
               "back (key %s): keys must be one word, values one line.",
               escaped(line->key));
      return false;
    }
  }
  return true;
}

// Builds one "key value\n" line and the chunk describing it, both in the area, so dropping the
// area frees them together.
sized_chunk_t *label_chunk(memarea_t *area, const config_line_t *line) {
  const size_t klen = strlen(line->key), vlen = strlen(line->value);
  // The 2 extra bytes are the space and the line feed: key "a" with value "bc" gives 1 + 2 + 2 = 5
  // bytes, "a bc\n". There is no terminating NUL; the chunk carries the length.
  const size_t len = klen + vlen + 2;
  char *text = static_cast<char *>(memarea_alloc(area, len));
  memcpy(text, line->key, klen);
  text[klen] = ' ';
  memcpy(text + klen + 1, line->value, vlen);
  text[len - 1] = '\n';
  auto *ch = static_cast<sized_chunk_t *>(
      memarea_alloc(area, sizeof(sized_chunk_t)));
  ch->bytes = text;
  ch->len = len;
  return ch;
}

}  // namespace

int storage_dir_save_labeled_to_file(storage_dir_t *d,
                                     const config_line_t *labels,
                                     const uint8_t *data, size_t length,
                                     char **fname_out) {
  if (!labels_can_round_trip(labels))
    return -1;
  memarea_t *area = memarea_new();
  smartlist_t *chunks = smartlist_new();
  for (const config_line_t *line = labels; line; line = line->next)
    smartlist_add(chunks, label_chunk(area, line));
  static const char kNul = '\0';
  sized_chunk_t nul = {&kNul, 1};
  sized_chunk_t body = {reinterpret_cast<const char *>(data), length};
  // Chunk order is the file layout: labels, separator, body. With no labels the file starts with
  // the NUL byte. Both chunks live on this stack frame, so the list must not outlast the call.
  smartlist_add(chunks, &nul);
  smartlist_add(chunks, &body);

  const int r = storage_dir_save_chunks(d, chunks, 1, fname_out);
  // The area goes only after the save, because the label chunks in the list point into it.
  smartlist_free(chunks);
  memarea_drop_all(area);
  return r;
}

namespace {

// Sets errno after unmapping, so the unmap cannot disturb the code the caller sees, and returns
// NULL so that a failing path can return this call directly.
vek_mmap_t *unmap_with_errno(vek_mmap_t *m, int err) {
  vek_munmap_file(m);
  errno = err;
  return nullptr;
}

}  // namespace

vek_mmap_t *storage_dir_map_labeled(storage_dir_t *d, const char *fname,
                                    config_line_t **labels_out,
                                    const uint8_t **data_out,
                                    size_t *sz_out) {
  vek_mmap_t *m = storage_dir_map(d, fname);
  if (!m)
    return nullptr;  // errno kept
  // The first NUL is the separator; later ones belong to the body. Label text comes from C
  // strings, so it cannot contain one.
  const char *nulp = static_cast<const char *>(memchr(m->data, 0, m->size));
  if (!nulp)
    return unmap_with_errno(m, EINVAL);
  if (labels_out) {
    // The parser gets its own terminated copy of the label text, which is freed whether or not
    // parsing succeeds.
    char *text = static_cast<char *>(
        vek_memdup_nulterm(m->data, size_t(nulp - m->data)));
    const int r = config_get_lines(text, labels_out, 0);
    vek_free(text);
    if (r < 0)
      return unmap_with_errno(m, EINVAL);
  }
  // For the 8 bytes "a bc\n", NUL, "XY", the NUL is at 5, so the body starts at 6 and is 2 bytes
  // long. A NUL in last place makes the offset equal to the size, which is a valid empty body.
  const size_t offset = size_t(nulp - m->data) + 1;
  vek_assert(offset <= m->size);
  *data_out = reinterpret_cast<const uint8_t *>(m->data) + offset;
  *sz_out = m->size - offset;
  return m;
}

uint8_t *storage_dir_read_labeled(storage_dir_t *d, const char *fname,
                                  config_line_t **labels_out,
                                  size_t *sz_out) {
  const uint8_t *data = nullptr;
  vek_mmap_t *m = storage_dir_map_labeled(d, fname, labels_out, &data, sz_out);
  if (!m)
    return nullptr;
  // The body must be copied before the unmap, since data points into the mapping. The length is
  // read back through sz_out, so unlike labels_out it may not be NULL.
  auto *body = static_cast<uint8_t *>(vek_memdup(data, *sz_out));
  vek_munmap_file(m);
  return body;
}
