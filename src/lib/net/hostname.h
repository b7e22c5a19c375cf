// Checks on host names and destinations given by users and peers. Pure
// functions of their text; reentrant, any thread.
#pragma once

// "localhost" or "local" (any case), or a name ending in ".local".
int vek_addr_hostname_is_local(const char *name);
// An IPv4 or IPv6 literal (IPv6 optionally in brackets) or a host name of
// string_is_valid_nonrfc_hostname. False for NULL or "".
int string_is_valid_dest(const char *string);
// Dot-separated components of ASCII letters, digits, "-" and "_", none
// empty or starting with "-" or "_"; one trailing dot allowed. False for
// NULL, "" and IPv4 literals.
int string_is_valid_nonrfc_hostname(const char *string);
// A name DNS can carry: labels of 1-63 letters, digits and inner "-",
// starting and ending with a letter or digit, below 256 bytes encoded;
// one trailing dot allowed.
int name_is_valid_for_dns(const char *name);
