// What opening and accepting sockets share: running out of descriptors,
// and the buffer sizes of ConstrainedSockets. Main thread only.
#pragma once

// Whether the socket error E means the process or the system ran out of
// descriptors or memory (ENOMEM, ENFILE, EMFILE, ENOBUFS).
bool socket_error_is_resource_limit(int e);
// Warns, at most every six hours, that a socket could not be had because
// of the number already open.
void warn_about_resource_exhaustion(void);
// Sets SOCK's send and receive buffers to SIZE bytes; failures only warn.
void set_constrained_socket_buffers(int sock, int size);
