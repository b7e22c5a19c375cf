// Files on disk: opening with close-on-exec, classifying paths, reading
// whole files, and writing them so that a reader never sees half a file
// (write "<target>.tmp", then rename it over the target).
//
// Every failure is logged here in LD_FS and reported as -1 or NULL; errno
// is kept where a comment says so. Returned strings are owned by the caller
// (free with vek_free). No locks: a given file has a single writer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

struct smartlist_t;

// ---- Opening ------------------------------------------------------------

// open() with O_CLOEXEC (falls back to fcntl when the kernel refuses the
// flag with EINVAL). Returns a descriptor or -1 with errno set.
int vek_open_cloexec(const char *path, int flags, unsigned mode);
// fopen(), then FD_CLOEXEC on its descriptor. NULL on failure.
FILE *vek_fopen_cloexec(const char *path, const char *mode);
// pipe() with both ends close-on-exec. 0 or -1.
int vek_pipe_cloexec(int fds[2]);

// ---- Classifying and renaming --------------------------------------------

enum file_status_t {
  FILE_STATUS_ERROR = 0,
  FILE_STATUS_MISSING = 1,
  FILE_STATUS_FILE = 2,  // non-empty regular file, or a FIFO
  FILE_STATUS_DIR = 3,
  FILE_STATUS_EMPTY = 4,  // regular file of size 0
};

// stat()s path (following links). NULL or "" is FILE_STATUS_ERROR.
file_status_t file_status(const char *path);
inline bool is_file(file_status_t st) {
  return st == FILE_STATUS_FILE || st == FILE_STATUS_EMPTY;
}
inline bool is_dir(file_status_t st) {
  return st == FILE_STATUS_DIR;
}

// rename(2) after a debug line; replaces an existing target atomically.
int vek_rename(const char *from, const char *to);
int replace_file(const char *from, const char *to);
int vek_unlink(const char *path);
// Sets access and modification times to now. 0 or -1.
int touch_file(const char *path);

// ---- Whole-file reading ---------------------------------------------------

inline constexpr int READ_FILE_BINARY = 1;      // keep carriage returns
inline constexpr int READ_FILE_MISSING_OK = 2;  // ENOENT logs at info only

// Reads the file into a new NUL-terminated string. Text mode drops every
// carriage return; a FIFO is read to its end (at most 1 MiB) in either
// mode. stat_out (may be null) gets the status with st_size set to the
// returned length. NULL on failure, errno kept.
char *read_file_to_str(const char *filename, int flags, struct stat *stat_out);
// Reads fd until end of file or max_bytes. *sz_out gets the length.
// NULL on failure with errno kept (EINVAL when max_bytes is too large).
char *read_file_to_str_until_eof(int fd, size_t max_bytes, size_t *sz_out);

// ---- Whole-file writing ---------------------------------------------------

// One piece of data to write; the bytes are borrowed.
struct sized_chunk_t {
  const char *bytes;
  size_t len;
};

// All writers create files with mode 0600. The "bin" arguments have no
// effect here (text and binary files are the same); they are kept for
// symmetry with READ_FILE_BINARY. Each returns 0 or -1.
int write_str_to_file(const char *fname, const char *str, int bin);
int write_bytes_to_file(const char *fname, const char *data, size_t len,
                        int bin);
int append_bytes_to_file(const char *fname, const char *data, size_t len,
                         int bin);
// Fails, leaving the file alone, when fname exists.
int write_bytes_to_new_file(const char *fname, const char *data, size_t len,
                            int bin);
// chunks: list of sized_chunk_t*. no_tempfile truncates and writes the
// target itself instead of going through "<fname>.tmp".
int write_chunks_to_file(const char *fname, const smartlist_t *chunks, int bin,
                         int no_tempfile);
// Writes str unless the file already holds exactly str.
int write_str_to_file_if_not_equal(const char *fname, const char *str);

// ---- A write in progress --------------------------------------------------

// Opaque: owned by whoever started the write until finish or abort.
struct open_file_t;

// Begins a write. Flags without O_APPEND write "<fname>.tmp" and rename it
// over fname at the end; flags with O_APPEND write fname itself at its end
// (O_EXCL: fail when it exists; O_TRUNC: empty it first). Returns the
// descriptor and sets *data_out, or -1 with *data_out NULL.
int start_writing_to_file(const char *fname, int open_flags, int mode,
                          open_file_t **data_out);
// The same, returning a stdio stream over the descriptor.
FILE *start_writing_to_stdio_file(const char *fname, int open_flags, int mode,
                                  open_file_t **data_out);
// The handle's stream, created on first use; it then owns the descriptor.
FILE *fdopen_file(open_file_t *file_data);
// Closes and commits (renames the temporary file). Frees file_data. 0/-1.
int finish_writing_to_file(open_file_t *file_data);
// Closes and discards (removes the temporary file). Frees file_data. 0/-1.
int abort_writing_to_file(open_file_t *file_data);
