// The parser of authority key certificates: text in, a new
// authority_cert_t (authority_cert_st.h) out. Main thread only (it asks
// the certificate store whether the same certificate was checked before).
#pragma once

#include <cstddef>

struct authority_cert_t;

// Longest certificate accepted, in bytes.
inline constexpr size_t MAX_CERT_SIZE = 128 * 1024;

// Parses the first certificate of [S, S+MAXLEN) (MAXLEN 0: up to S's
// NUL). Returns a new certificate (authority_cert_free_) or NULL after one
// warning. On success *END_OF_STRING (when given) points after the
// certificate and any whitespace and comments behind it.
authority_cert_t *authority_cert_parse_from_string(const char *s,
                                                   size_t maxlen,
                                                   const char **end_of_string);
