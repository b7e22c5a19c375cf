// The relay's own checks of a new options object, called by the options
// validation in its fixed order. Each takes the installed options (or
// null), the new options and the message slot, and returns 0, or -1 with
// a new message in *msg.
//
// Besides checking, they fill the options' derived relay fields: the
// nickname "Unnamed" of a relay without one, publish_dirinfo_kinds,
// AccountingRule_, the relayed-bandwidth burst or rate that was left
// unset, the normalized MyFamily_ lines and the FamilyIds_. Warnings never
// reject. Main thread only.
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
