// Validation of a new options object: the two callbacks of the options
// format, and the small validators they use that other code calls too.
//
// Validators take the installed options (or null on the first load), the
// new object, which they may normalise and whose derived fields they fill,
// and a message slot; they return 0, or -1 with a new message in *msg.
// They never read the installed options through get_options. Main thread
// only.
#pragma once

#include <cstdint>

struct or_options_t;
struct smartlist_t;

// Sets *msg to a new copy of TEXT and returns -1.
int validation_error(char **msg, const char *text);
// Sets *msg to a new formatted text and returns -1.
int validation_errorf(char **msg, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// The legacy validation callback of the options format: every rule, in
// order; the first failing rule decides the message.
int options_validate_cb(const void *old_options, void *options, char **msg);
// The transition callback: refuses, while a sandbox is active, changes
// that cannot be made to a running daemon.
int options_check_transition_cb(const void *old_options,
                                const void *new_options, char **msg);

// Reads the four OutboundBindAddress* options into OutboundBindAddress_.
// With VALIDATE_ONLY the object is not changed. MSG may be null.
int parse_outbound_bind_options(or_options_t *options, int validate_only,
                                char **msg);
// Every entry of PORTS (may be null) must be a port 1..65535; NAME names
// the option in the message.
int validate_ports_csv(const smartlist_t *ports, const char *name, char **msg);
// The queue-memory limit in bytes for a configured MaxMemInQueues VALUE
// (0: from the system memory), on a server when IS_SERVER.
uint64_t compute_real_max_mem_in_queues(uint64_t value, bool is_server);
// Single-hop onion-service mode: both switches or neither, and no client
// ports with it; turns off UseEntryGuards_ when single-hop.
int options_validate_single_onion(or_options_t *options, char **msg);
// Builds Schedulers_ from Schedulers and checks the KIST options.
int options_validate_scheduler(or_options_t *options, char **msg);
