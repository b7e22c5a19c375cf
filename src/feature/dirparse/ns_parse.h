// The parser of votes, opinions and consensuses of either flavour: text in,
// a new networkstatus_t (networkstatus_st.h) out, with everything checked
// that can be checked without outside knowledge. A vote's signature is
// checked against its embedded certificate; a consensus's signatures are
// only decoded (networkstatus_check_consensus_signature counts them).
// Main thread only.
#pragma once

#include <cstddef>

#include "feature/nodelist/consensus_flavor.h"
#include "feature/nodelist/networkstatus_st.h"

class plain_tokenizer;
class rs_protocol_memo;
struct memarea_t;
struct routerstatus_t;
struct smartlist_t;
struct vote_routerstatus_t;

// Parses the document at S (LEN bytes, which need not end in NUL) of the
// kind NS_TYPE expects. Returns a new record (networkstatus_vote_free_),
// or NULL after one warning naming the first problem. On success
// *EOS_OUT (when given) points at the document's end: the start of a
// following document, or S + LEN.
networkstatus_t *networkstatus_parse_vote_from_string(
    const char *s, size_t len, const char **eos_out,
    networkstatus_type_t ns_type);

// Parses the entry at *S (ending no later than EOS) with TOKENS and AREA
// as scratch, and moves *S to the entry's end whatever the outcome; TOKENS
// and AREA are cleared. MEMO is the document's (rs_protocol_memo.h);
// PLAIN, when given, reads entries written plainly without the general
// tokenizer (tokenizer_plain.h), to the same tokens. With
// VOTE (and VOTE_RS, both or neither) fills VOTE_RS and returns it; else
// returns a new routerstatus_t (routerstatus_free_). NULL after a warning.
routerstatus_t *routerstatus_parse_entry_from_string(
    memarea_t *area, const char **s, const char *eos, smartlist_t *tokens,
    networkstatus_t *vote, vote_routerstatus_t *vote_rs,
    int consensus_method, consensus_flavor_t flav, rs_protocol_memo *memo,
    plain_tokenizer *plain);

// Whether the line at LINE (before EOS) starts what follows an entry: the
// next entry ("r "), the footer or the signatures.
bool routerstatus_starts_after_entry(const char *line, const char *eos);

// Orders vote entries by identity digest, bytewise (a smartlist compare).
int compare_vote_routerstatus_entries(const void **a, const void **b);

// 1 when the "bandwidth-weights" of consensus NS balance its entries'
// bandwidths (consensus method CONSENSUS_METHOD), else 0; each failed
// condition is logged.
int networkstatus_verify_bw_weights(networkstatus_t *ns,
                                    int consensus_method);
