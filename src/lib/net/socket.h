// The daemon's sockets: every socket it opens, accepts or pairs is
// close-on-exec (so child processes inherit none), optionally non-blocking,
// and counted as owned against a maximum that holds even when the system
// would allow more (callers then see EMFILE). The connection layer reads
// the count when it checks its connection limit.
//
// Threads: any thread may open, accept and close sockets; the owned count
// is kept under a mutex created on first use. The maximum is set by the
// main thread.
#pragma once

#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>

struct vek_addr_t;

// socket() with close-on-exec (when CLOEXEC) and O_NONBLOCK (when
// NONBLOCK). Returns the descriptor, counted as owned, or -1 with errno.
int vek_open_socket_with_extensions(int domain, int type, int protocol,
                                    bool cloexec, bool nonblock);
int vek_open_socket(int domain, int type, int protocol);
int vek_open_socket_nonblocking(int domain, int type, int protocol);

// accept() with the same flags; the new descriptor is counted as owned.
int vek_accept_socket_with_extensions(int sockfd, struct sockaddr *addr,
                                      socklen_t *len, bool cloexec,
                                      bool nonblock);
int vek_accept_socket(int sockfd, struct sockaddr *addr, socklen_t *len);
int vek_accept_socket_nonblocking(int sockfd, struct sockaddr *addr,
                                  socklen_t *len);

// The system's connect() result.
int vek_connect_socket(int sock, const struct sockaddr *address,
                       socklen_t address_len);

// socketpair() with both ends close-on-exec and counted. Returns 0, or
// minus the error number.
int vek_socketpair(int family, int type, int protocol, int fd[2]);

// Closes an owned socket and stops counting it (unless it was not open).
// Returns 0, or -1 after a failed close.
int vek_close_socket(int s);
// close() without touching the count. Returns 0 or the error number.
int vek_close_socket_simple(int s);
// Counts a descriptor created elsewhere as owned / stops counting one that
// is handed to other code (without closing it).
void vek_take_socket_ownership(int s);
void vek_release_socket_ownership(int s);
int get_n_open_sockets(void);
// The most sockets the daemon may own (1024 until set).
int get_max_sockets(void);
void set_max_sockets(int n);

// Adds O_NONBLOCK. Returns 0 or -1 (logged).
int set_socket_nonblocking(int s);
// Sends each write at once instead of holding a small one back until the
// peer acknowledges the last (TCP_NODELAY). Returns 0 or -1 (logged).
int set_socket_nodelay(int s);
// Has the kernel drop every datagram arriving on the UDP socket S whose
// payload is shorter than MIN_LEN bytes, before it is queued: no reader of
// S ever sees one. Returns 0, or -1 with errno (ENOTSUP where the system
// has no socket filters).
int set_udp_socket_min_payload(int s, size_t min_len);
int vek_getsockname(int sock, struct sockaddr *address,
                    socklen_t *address_len);
// The local address of SOCK. Returns 0 or -1.
int vek_addr_from_getsockname(vek_addr_t *addr_out, int sock);

// Reads COUNT bytes (fewer only at end of file). Returns the number read,
// or -1 (EINVAL for an impossible COUNT).
ssize_t read_all_from_socket(int sock, char *buf, size_t count);
// Sends all COUNT bytes. Returns COUNT or -1.
ssize_t write_all_to_socket(int fd, const char *buf, size_t count);
// The system's gethostname() result.
int vek_gethostname(char *name, size_t namelen);
