// Reading one address-policy entry: from text ("accept 1.2.3.0/24:80",
// or a bare pattern with an assumed action) or from an accept/reject token
// of a router descriptor. Results are interned entries (policies.h) with
// one reference for the caller. Main thread only.
#pragma once

#include "core/or/policy/addr_policy_st.h"

struct directory_token_t;

// Parses one entry. ASSUME_ACTION (ASSUME_NONE/ACCEPT/REJECT) prefixes a
// text that starts with "*", "[" or a digit. Returns the entry, or NULL
// with *MALFORMED_LIST 1 when the whole list must be discarded and 0 when
// only this entry is ignored.
addr_policy_t *router_parse_addr_policy_item_from_string(const char *s,
                                                         int assume_action,
                                                         int *malformed_list);
// The entry of an accept, accept6, reject or reject6 TOK, or NULL;
// PARSE_FLAGS go to the address-pattern parser.
addr_policy_t *router_parse_addr_policy(directory_token_t *tok,
                                        unsigned parse_flags);
