// The relay's own checks of a new options object, called by the options
// validation in its fixed order. Each takes the installed options (or
// null), the new options and the message slot, and returns 0, or -1 with
// a new message in *msg.
//
// Built so far: the nickname and contact information (a relay without a
// nickname is "Unnamed"). Every other relay configuration is accepted:
// the checks of descriptor publishing, padding, bandwidth, accounting,
// port combinations and key lifetimes, and the family fields that
// options_validate_relay_info fills, arrive with the relay subsystem,
// which completes them in place. Main thread only.
#pragma once

struct or_options_t;

int options_validate_relay_os(const or_options_t *old_options,
                              or_options_t *options, char **msg);
int options_validate_relay_info(const or_options_t *old_options,
                                or_options_t *options, char **msg);
int options_validate_publish_server(const or_options_t *old_options,
                                    or_options_t *options, char **msg);
int options_validate_relay_padding(const or_options_t *old_options,
                                   or_options_t *options, char **msg);
int options_validate_relay_bandwidth(const or_options_t *old_options,
                                     or_options_t *options, char **msg);
int options_validate_relay_accounting(const or_options_t *old_options,
                                      or_options_t *options, char **msg);
int options_validate_relay_mode(const or_options_t *old_options,
                                or_options_t *options, char **msg);
int options_validate_relay_testing(const or_options_t *old_options,
                                   or_options_t *options, char **msg);
