// The control port as the rest of the daemon starts and stops it: the file
// naming the open control ports, the owning controller of an embedded
// daemon (its socket and its process) and the module's clean-up.
//
// Not built yet: control connections; an owning controller's socket is
// not served. Main thread only.
#pragma once

struct control_connection_t;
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
// socket pair) as a control connection with FLAGS (CC_LOCAL_FD_*). 0 or
// -1. Now: there are no control connections; the socket is left alone
// with a notice and the result is 0, so that an embedded daemon still
// runs.
int control_connection_add_local_fd(int fd, unsigned flags);
// Starts, keeps (the same PROCESS_SPEC) or, with null, stops watching the
// owning controller process (PROCESS_SPEC: "PID[...]"). When the process
// vanishes the daemon stops as on a TERM signal; a monitor that cannot be
// made ends the daemon with status 1. Needs the event base.
void monitor_owning_controller_process(const char *process_spec);
// Stops watching the owning controller (exit).
void control_free_all(void);

// The handlers of a control connection: input arrived, all output was
// flushed, the peer closed. 0, or -1 when the connection is to be closed.
// Now: no command is read; 0.
int connection_control_process_inbuf(control_connection_t *conn);
int connection_control_finished_flushing(control_connection_t *conn);
int connection_control_reached_eof(control_connection_t *conn);
// Bookkeeping when a control connection goes away (its event
// subscriptions, an owning controller's exit). Now: nothing is kept.
void connection_control_closed(control_connection_t *conn);
