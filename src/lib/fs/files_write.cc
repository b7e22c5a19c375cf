// Whole-file writers built on the write-in-progress handle.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <span>
#include <vector>

#include "lib/err/util_bug.h"
#include "lib/fdio/fdio.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// The open-flag sets of the writers.
constexpr int OPEN_FLAGS_REPLACE = O_WRONLY | O_CREAT | O_TRUNC;
// start_writing_to_file takes O_APPEND as the choice to write fname itself. It strips the flag
// before opening and seeks to the end once, which relies on the file having a single writer.
constexpr int OPEN_FLAGS_APPEND = O_WRONLY | O_CREAT | O_APPEND;
// O_APPEND matters here too: without it O_EXCL would guard only the temporary name, and the final
// rename would replace an existing fname.
constexpr int OPEN_FLAGS_DONT_REPLACE = O_CREAT | O_APPEND | O_EXCL | O_WRONLY;
// O_TRUNC empties the file first, so the seek to its end lands at offset 0.
constexpr int OPEN_FLAGS_REPLACE_IN_PLACE =
    O_WRONLY | O_CREAT | O_TRUNC | O_APPEND;

constexpr int NEW_FILE_MODE = 0600;

// Writes the chunks in order through one handle. Once the start succeeds, exactly one of abort or
// finish must run, as each frees the handle. After a failed write a temporary file is discarded
// and the target keeps its old content; in place, the chunks already written stay.
int write_chunks_with_flags(const char *fname,
                            std::span<const sized_chunk_t *const> chunks,
                            int open_flags) {
  open_file_t *file = nullptr;
  int fd = start_writing_to_file(fname, open_flags, NEW_FILE_MODE, &file);
  if (fd < 0)
    return -1;
  for (const sized_chunk_t *chunk : chunks) {
    ssize_t r = write_all_to_fd(fd, chunk->bytes, chunk->len);
    if (r < 0) {
      log_warn(LD_FS, "Error writing to \"%s\": %s", fname, strerror(errno));
      abort_writing_to_file(file);
      return -1;
    }
    vek_assert(static_cast<size_t>(r) == chunk->len);
  }
  // Closing and renaming can still fail, so success is known only from this result.
  return finish_writing_to_file(file);
}

int write_one_chunk(const char *fname, const char *data, size_t len,
                    int open_flags) {
  // The chunk and the array can live on the stack because the whole write ends before this
  // function returns.
  const sized_chunk_t chunk = {data, len};
  const sized_chunk_t *one[] = {&chunk};
  return write_chunks_with_flags(fname, one, open_flags);
}

}  // namespace

int write_chunks_to_file(const char *fname, const smartlist_t *chunks, int bin,
                         int no_tempfile) {
  (void)bin;
  int flags = no_tempfile ? OPEN_FLAGS_REPLACE_IN_PLACE : OPEN_FLAGS_REPLACE;
  // Copies only the pointers; the chunks and their bytes must stay valid until the write is done.
  std::vector<const sized_chunk_t *> items;
  for (int i = 0; i < smartlist_len(chunks); ++i)
    items.push_back(
        static_cast<const sized_chunk_t *>(smartlist_get(chunks, i)));
  return write_chunks_with_flags(fname, items, flags);
}

int write_str_to_file(const char *fname, const char *str, int bin) {
  return write_bytes_to_file(fname, str, strlen(str), bin);
}

int write_bytes_to_file(const char *fname, const char *data, size_t len,
                        int bin) {
  (void)bin;
  return write_one_chunk(fname, data, len, OPEN_FLAGS_REPLACE);
}

int append_bytes_to_file(const char *fname, const char *data, size_t len,
                         int bin) {
  (void)bin;
  return write_one_chunk(fname, data, len, OPEN_FLAGS_APPEND);
}

int write_bytes_to_new_file(const char *fname, const char *data, size_t len,
                            int bin) {
  (void)bin;
  return write_one_chunk(fname, data, len, OPEN_FLAGS_DONT_REPLACE);
}

// A file that is missing or can't be read gives a null old and is written afresh. When the
// contents match, nothing is opened for writing, so the modification time stays as it was.
int write_str_to_file_if_not_equal(const char *fname, const char *str) {
  char *old = read_file_to_str(fname, READ_FILE_MISSING_OK, nullptr);
  bool same = old && !strcmp(old, str);
  vek_free(old);
  if (same)
    return 0;
  return write_str_to_file(fname, str, 0);
}
