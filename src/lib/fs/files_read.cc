// Reading whole files into memory.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "lib/err/util_bug.h"
#include "lib/fdio/fdio.h"
#include "lib/fs/files.h"
#include "lib/fs/scoped_fd.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

// A configuration may come from a pipe; more than this is not a config.
constexpr size_t FIFO_READ_MAX = 1024 * 1024;
// Room kept below SSIZE_MAX so that size arithmetic cannot overflow.
constexpr size_t READ_SIZE_CEILING = SSIZE_MAX - 16;
constexpr size_t READ_GROW_STEP = 1024;

char *read_fifo_to_str(int fd, const struct stat &st, struct stat *stat_out) {
  size_t len = 0;
  char *string = read_file_to_str_until_eof(fd, FIFO_READ_MAX, &len);
  if (string && stat_out) {
    *stat_out = st;
    stat_out->st_size = static_cast<off_t>(len);
  }
  return string;
}

// Deletes carriage returns of a text-mode read; returns the new length.
size_t drop_carriage_returns(const char *filename, char *string, size_t len) {
  if (!memchr(string, '\r', len))
    return len;
  log_debug(LD_FS,
            "We didn't convert CRLF to LF as well as we hoped when "
            "reading %s. Coping.",
            filename);
  vek_strstrip(string, "\r");
  return strlen(string);
}

}  // namespace

char *read_file_to_str_until_eof(int fd, size_t max_bytes, size_t *sz_out) {
  if (max_bytes + 1 >= READ_SIZE_CEILING) {
    errno = EINVAL;
    return nullptr;
  }
  char *buf = nullptr;
  size_t pos = 0, buf_size = 0;
  ssize_t r;
  do {
    if (buf_size - pos <= 1) {
      // Full (one byte stays for the NUL). Grow geometrically so that a
      // long stream is not copied over and over.
      buf_size =
          std::min(std::max(pos + READ_GROW_STEP, buf_size * 2), max_bytes + 1);
      buf = static_cast<char *>(vek_realloc(buf, buf_size));
    }
    r = read(fd, buf + pos, buf_size - pos - 1);
    if (r < 0) {
      int saved_errno = errno;
      vek_free(buf);
      errno = saved_errno;
      return nullptr;
    }
    pos += static_cast<size_t>(r);
  } while (r > 0 && pos < max_bytes);
  buf[pos] = '\0';
  *sz_out = pos;
  return buf;
}

char *read_file_to_str(const char *filename, int flags, struct stat *stat_out) {
  vek_assert(filename);
  scoped_fd fd(vek_open_cloexec(filename, O_RDONLY, 0));
  if (!fd.ok()) {
    int saved_errno = errno;
    int severity = ((flags & READ_FILE_MISSING_OK) && errno == ENOENT)
                       ? LOG_INFO
                       : LOG_WARN;
    log_fn(severity, LD_FS, "Could not open \"%s\": %s", filename,
           strerror(saved_errno));
    errno = saved_errno;
    return nullptr;
  }
  struct stat st;
  if (fstat(fd.get(), &st) < 0) {
    int saved_errno = errno;
    log_warn(LD_FS, "Could not fstat \"%s\".", filename);
    errno = saved_errno;
    return nullptr;
  }
  if (S_ISFIFO(st.st_mode))
    return read_fifo_to_str(fd.get(), st, stat_out);

  if (st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) + 1 >= READ_SIZE_CEILING) {
    errno = EINVAL;
    return nullptr;
  }
  size_t size = static_cast<size_t>(st.st_size);
  char *string = static_cast<char *>(vek_malloc(size + 1));
  ssize_t r = read_all_from_fd(fd.get(), string, size);
  if (r < 0) {
    int saved_errno = errno;
    log_warn(LD_FS, "Error reading from file \"%s\": %s", filename,
             strerror(saved_errno));
    vek_free(string);
    errno = saved_errno;
    return nullptr;
  }
  size_t len = static_cast<size_t>(r);
  string[len] = '\0';
  if (flags & READ_FILE_BINARY) {
    if (len != size) {
      log_warn(LD_FS, "Could read only %d of %ld bytes of file \"%s\".",
               static_cast<int>(r), static_cast<long>(st.st_size), filename);
      vek_free(string);
      errno = EIO;
      return nullptr;
    }
  } else {
    // A text file that came out shorter than its size is accepted.
    len = drop_carriage_returns(filename, string, len);
  }
  if (stat_out) {
    *stat_out = st;
    stat_out->st_size = static_cast<off_t>(len);
  }
  return string;
}
