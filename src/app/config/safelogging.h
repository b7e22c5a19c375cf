// Filters for sensitive strings in log lines, following SafeLogging:
// "client" strings (what this client does) are hidden only when everything
// is scrubbed, the others (what relays see) unless nothing is. The
// options given, or the installed ones when null, decide. Results are
// static texts, the string itself, or escaped's per-thread buffer (valid
// until the calling thread's next escaped call). Main thread only (they
// read the options).
#pragma once

struct or_options_t;

const char *safe_str_client_opts(const or_options_t *options,
                                 const char *address);
const char *safe_str_opts(const or_options_t *options, const char *address);
const char *escaped_safe_str_client(const char *address);
const char *escaped_safe_str(const char *address);
