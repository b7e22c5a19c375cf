// The control port as the rest of the daemon starts and stops it: the file
// naming the open control ports, the owning controller of an embedded
// daemon (its socket and its process) and the module's clean-up. Main
// thread only.
#pragma once

struct or_options_t;

// Flags of control_connection_add_local_fd.
inline constexpr unsigned CC_LOCAL_FD_IS_OWNER = 1u;
inline constexpr unsigned CC_LOCAL_FD_IS_AUTHENTICATED = 2u;

// When OPTIONS set ControlPortWriteToFile: writes one line per open
// control listener ("PORT=addr:port", "UNIX_PORT=path"), in the order of
// the connection array, as the whole file (mode 0600, or 0640 with
// ControlPortFileGroupReadable); no listener writes an empty file.
// Failures are warned about.
void control_ports_write_to_file(const or_options_t *options);
// Adopts the open local socket FD (an embedding application's end of a
// socket pair) as a control connection with FLAGS (CC_LOCAL_FD_*): the
// owner ends the daemon when it closes; an authenticated one needs no
// AUTHENTICATE. 0, or -1 when FD is invalid (a bug) or cannot be made
// non-blocking (FD is closed), or the connection cannot start (it is
// marked for close).
int control_connection_add_local_fd(int fd, unsigned flags);
// The owning controller (OWNER_TYPE "connection" or "process") is gone
// (LOSS "closed" or "vanished"): the daemon stops as on a TERM signal,
// with its clean exit.
void lost_owning_controller(const char *owner_type, const char *loss);
// Starts, keeps (the same PROCESS_SPEC) or, with null, stops watching the
// owning controller process (PROCESS_SPEC: "PID[...]"). When the process
// vanishes the daemon stops as on a TERM signal; a monitor that cannot be
// made ends the daemon with status 1. Needs the event base.
void monitor_owning_controller_process(const char *process_spec);
// Stops watching the owning controller, forgets the authenticated
// controllers, drops queued events and subscriptions and resets bootstrap
// progress (exit).
void control_free_all(void);
