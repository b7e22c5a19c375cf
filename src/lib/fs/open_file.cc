// A write in progress: the temporary file, the target, and how it ends.
//
// The temporary file is removed before it is opened, and opened with
// O_EXCL|O_NOFOLLOW: a link planted under "<target>.tmp" or a stale file
// with a wider mode can never receive the data. A crash can leave a stale
// temporary file; the next write of the same target replaces it.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

struct open_file_t {
  char *tempname;  // owned; "<filename>.tmp", or null when writing in place
  char *filename;  // owned
  bool rename_on_close;
  int fd;            // -1 when none; owned by stdio_file once that exists
  FILE *stdio_file;  // may be null
};

namespace {

void open_file_free(open_file_t *&f) {
  vek_free(f->tempname);
  vek_free(f->filename);
  vek_free(f);
}

int open_in_place(open_file_t *f, int open_flags, int mode) {
  f->rename_on_close = false;
  int fd = vek_open_cloexec(f->filename, open_flags & ~O_APPEND,
                            static_cast<unsigned>(mode));
  if (fd >= 0 && lseek(fd, 0, SEEK_END) < 0)
    log_warn(LD_FS, "Couldn't seek to end of file \"%s\": %s", f->filename,
             strerror(errno));
  return fd;
}

int open_tempfile(open_file_t *f, int open_flags, int mode) {
  vek_asprintf(&f->tempname, "%s.tmp", f->filename);
  f->rename_on_close = true;
  // Whatever stands in the way is removed; if it cannot be (a directory),
  // the exclusive open below fails and reports it.
  unlink(f->tempname);
  int flags =
      (open_flags & ~(O_APPEND | O_TRUNC)) | O_CREAT | O_EXCL | O_NOFOLLOW;
  return vek_open_cloexec(f->tempname, flags, static_cast<unsigned>(mode));
}

// Closes the stream or descriptor. -1 (after a log line) on failure.
int close_open_file(open_file_t *f) {
  if (f->stdio_file) {
    if (fclose(f->stdio_file) != 0) {
      log_warn(LD_FS, "Error closing \"%s\": %s", f->filename, strerror(errno));
      return -1;
    }
  } else if (f->fd >= 0) {
    if (close(f->fd) < 0) {
      log_warn(LD_FS, "Error flushing \"%s\": %s", f->filename,
               strerror(errno));
      return -1;
    }
  }
  return 0;
}

int finish_writing_to_file_impl(open_file_t *file_data, bool abort_write) {
  vek_assert(file_data && file_data->filename);
  int result = 0;
  if (close_open_file(file_data) < 0) {
    abort_write = true;
    result = -1;
  }
  if (file_data->rename_on_close) {
    vek_assert(strcmp(file_data->filename, file_data->tempname));
    if (!abort_write) {
      if (replace_file(file_data->tempname, file_data->filename) == 0) {
        open_file_free(file_data);
        return result;
      }
      log_warn(LD_FS, "Error replacing \"%s\": %s", file_data->filename,
               strerror(errno));
      result = -1;
    }
    if (unlink(file_data->tempname) != 0) {
      log_warn(LD_FS, "Failed to unlink %s: %s", file_data->tempname,
               strerror(errno));
      result = -1;
    }
  }
  open_file_free(file_data);
  return result;
}

}  // namespace

int start_writing_to_file(const char *fname, int open_flags, int mode,
                          open_file_t **data_out) {
  vek_assert(fname);
  vek_assert(data_out);
  auto *f = static_cast<open_file_t *>(vek_malloc_zero(sizeof(open_file_t)));
  f->fd = -1;
  f->filename = vek_strdup(fname);
  int fd = (open_flags & O_APPEND) ? open_in_place(f, open_flags, mode)
                                   : open_tempfile(f, open_flags, mode);
  if (fd < 0) {
    const char *opened = f->tempname ? f->tempname : f->filename;
    log_warn(LD_FS, "Couldn't open \"%s\" (%s) for writing: %s", opened, fname,
             strerror(errno));
    open_file_free(f);
    *data_out = nullptr;
    return -1;
  }
  f->fd = fd;
  *data_out = f;
  return fd;
}

FILE *fdopen_file(open_file_t *file_data) {
  vek_assert(file_data);
  if (file_data->stdio_file)
    return file_data->stdio_file;
  vek_assert(file_data->fd >= 0);
  // Text and binary streams are the same here, so "a" serves both.
  file_data->stdio_file = fdopen(file_data->fd, "a");
  if (!file_data->stdio_file)
    log_warn(LD_FS, "Couldn't fdopen \"%s\" [%d]: %s", file_data->filename,
             file_data->fd, strerror(errno));
  return file_data->stdio_file;
}

FILE *start_writing_to_stdio_file(const char *fname, int open_flags, int mode,
                                  open_file_t **data_out) {
  if (start_writing_to_file(fname, open_flags, mode, data_out) < 0)
    return nullptr;
  FILE *res = fdopen_file(*data_out);
  if (!res) {
    abort_writing_to_file(*data_out);
    *data_out = nullptr;
  }
  return res;
}

int finish_writing_to_file(open_file_t *file_data) {
  return finish_writing_to_file_impl(file_data, false);
}

int abort_writing_to_file(open_file_t *file_data) {
  return finish_writing_to_file_impl(file_data, true);
}
