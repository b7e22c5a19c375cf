// Backtraces of the calling thread and the crash handler. One process-wide
// buffer of return addresses, guarded by a plain platform mutex, serves
// every capture; the crash handler only tries that mutex and falls back to a
// frame array of its own so that it never blocks inside a signal handler.
// Any thread may capture; configure/clean-up run on the main thread.
#pragma once

#include "lib/err/log_levels.h"

// The shape of vek_log(): severity, domains, printf format and arguments.
using vek_log_function_t = void (*)(int severity, log_domain_mask_t domain,
                                    const char *format, ...);

// Logs "<label>: <msg>. Stack trace:" and one line per frame through LOGGER.
void log_backtrace_impl(int severity, log_domain_mask_t domain,
                        const char *msg, vek_log_function_t logger);

// Writes the symbolised frames to every error descriptor; allocates nothing.
void dump_stack_symbols_to_error_fds(void);

// Sets the version label ("Vek <version>", or "Vek" for a null VERSION) and
// installs the crash handler for SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGSYS and
// SIGIO. Returns 0, or the negated errno of the last failed installation.
int configure_backtrace_handler(const char *version);
// Restores the default action of the crash signals.
void clean_up_backtrace_handler(void);
// The version label; empty until configure_backtrace_handler has run.
const char *get_vek_backtrace_version(void);
