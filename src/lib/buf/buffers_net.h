// Moving bytes between buffers and sockets or pipes. The descriptors are
// the caller's and usually non-blocking: a call that would block reads or
// writes what it can and returns. Main thread only, like the buffers.
#pragma once

#include <cstddef>

struct buf_t;

// Reads at most AT_MOST bytes from socket S (recv) or descriptor FD (read)
// into BUF. Returns the bytes read, or -1 on an error other than EAGAIN
// (errno then goes to *SOCKET_ERROR when given; bytes read before stay
// queued). Sets *REACHED_EOF to 1 when the peer closed.
int buf_read_from_socket(buf_t *buf, int s, size_t at_most, int *reached_eof,
                         int *socket_error);
int buf_read_from_pipe(buf_t *buf, int fd, size_t at_most, int *reached_eof,
                       int *socket_error);

// Writes up to SZ bytes from the front of BUF to socket S (send) or
// descriptor FD (write) and drains what was written. Returns the bytes
// written, or -1 on an error other than EAGAIN.
int buf_flush_to_socket(buf_t *buf, int s, size_t sz);
int buf_flush_to_pipe(buf_t *buf, int fd, size_t sz);
