// Detaching from the terminal in two stages with a handshake to the
// launching process: start_daemon forks the daemon, and the launching
// process waits on a pipe until finish_daemon (after the listeners are
// open) writes "." to say the daemon is ready, then exits 0; it exits 1 when
// the pipe closes without that byte.
//
// Main thread only, before worker threads exist (fork keeps only the
// calling thread). Failures end the process with status 1 after an error
// log line: a half-detached daemon is of no use.
#pragma once

// First stage, once. Returns 1 in the daemon, 0 if already called; the
// launching process never returns.
int start_daemon(void);
// Second stage, once (running the first stage first if needed): changes to
// desired_cwd (NULL: "/"), puts /dev/null on the standard descriptors and
// releases the launching process. Returns 0.
int finish_daemon(const char *desired_cwd);
// True once start_daemon has run.
int start_daemon_has_been_called(void);
