// Alert descriptors: a way for any thread to wake the main loop. One end
// is written to raise the alert, the other is watched by the loop and
// drained when it fires. The kind used is the first that works of eventfd
// (atomic or with flags set afterwards), pipe (likewise) and a Unix socket
// pair; every descriptor is close-on-exec and non-blocking.
//
// Ownership: the record belongs to its user (a reply queue), which closes
// it with alert_sockets_close. Threads: any thread may alert; only the
// watching thread drains.
#pragma once

// Flags of alert_sockets_create: each set bit skips one kind.
inline constexpr unsigned ASOCKS_NOEVENTFD2 = 1u << 0;
inline constexpr unsigned ASOCKS_NOEVENTFD = 1u << 1;
inline constexpr unsigned ASOCKS_NOPIPE2 = 1u << 2;
inline constexpr unsigned ASOCKS_NOPIPE = 1u << 3;
inline constexpr unsigned ASOCKS_NOSOCKETPAIR = 1u << 4;

struct alert_sockets_t {
  int read_fd;   // watched and drained; -1 when closed
  int write_fd;  // written to alert (equal to read_fd for eventfd)
  // Raise the alert / consume pending alerts. 0 on success (a full or
  // empty descriptor counts as success), else minus the error number.
  int (*alert_fn)(int write_fd);
  int (*drain_fn)(int read_fd);
};

// Fills SOCKS with the first kind FLAGS allow that can be created. 0, or
// -1 when none could be.
int alert_sockets_create(alert_sockets_t *socks, unsigned flags);
// Closes the descriptors (once for eventfd) and sets both to -1.
void alert_sockets_close(alert_sockets_t *socks);
