// Helpers on open file descriptors. They neither log nor allocate, so the
// logger and the signal-safe error path may use them. Any thread, on
// descriptors the caller owns; write_all_to_fd_minimal is safe in a signal
// handler.
#pragma once

#include <cstddef>

#include <sys/types.h>

// The current offset of FD, or -1.
off_t vek_fd_getpos(int fd);
// Moves FD to its end; 0 or -1.
int vek_fd_seekend(int fd);
// Moves FD to offset 0 and truncates the file to length 0; 0 or -1.
int vek_ftruncate(int fd);
// Writes all COUNT bytes of BUF to FD, retrying short and interrupted
// writes. Returns 0, or -1 on the first failed write. COUNT must be below
// SSIZE_MAX.
int write_all_to_fd_minimal(int fd, const char *buf, size_t count);
// Moves FD to the absolute offset POS; 0 or -1.
int vek_fd_setpos(int fd, off_t pos);
// Writes all COUNT bytes of BUF to FD, retrying short and interrupted
// writes. Returns COUNT, or -1 on the first failed write. COUNT must be
// below SSIZE_MAX.
ssize_t write_all_to_fd(int fd, const char *buf, size_t count);
// Reads into BUF until COUNT bytes or end of file. Returns the number of
// bytes read, or -1 (EINVAL when COUNT is above SSIZE_MAX - 16).
ssize_t read_all_from_fd(int fd, char *buf, size_t count);
