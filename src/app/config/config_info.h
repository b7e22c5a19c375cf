// The informational commands of the command line ("--help", "--version",
// "--list-modules", "--library-versions", "--list-vekrc-options",
// "--list-deprecated-options", "--dbg-dump-subsystem-list").
#pragma once

struct config_line_t;

// Answers the first informational command among the command-line-only
// LINES on standard output; false when there is none.
bool answer_informational_command(const config_line_t *lines);
// "Libevent <v>, OpenSSL <v>, Zlib <v>, Liblzma <v>, Libzstd <v> and
// <libc> <v> as libc" with the run-time versions ("N/A" for a compression
// method this build lacks), for the banner and "--version". New string.
char *get_runtime_libraries_summary(void);
