// The steps of the vote and consensus parser, shared by its files. Each
// returns 0, or -1 after logging why (some fail silently where the
// document's format leaves nothing to say). Main thread only.
#pragma once

#include <cstdint>

#include "feature/nodelist/networkstatus_st.h"

struct smartlist_t;

// Flavour, embedded certificate, kind, methods, protocol lists, times,
// versions, known flags and parameters, from the header TOKENS of
// [START, HEADER_END).
int ns_parse_header_fields(networkstatus_t *ns, smartlist_t *tokens,
                           networkstatus_type_t ns_type, const char *start,
                           const char *header_end);
// The voters ("dir-source" sections), legacy keys and shared-random data.
int ns_parse_voters(networkstatus_t *ns, smartlist_t *tokens);
// The footer TOKENS: weights and signatures.
int ns_parse_footer(networkstatus_t *ns, smartlist_t *tokens);

// Checks one "name=value" element with a 32-bit signed value.
bool ns_element_is_valid(const char *element);
// Decodes 40 hexadecimal digits into a 20-byte digest.
bool ns_decode_hex_digest(char *digest_out, const char *hex);
