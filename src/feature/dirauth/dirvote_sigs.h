// Signatures of a consensus on an authority: the signature section of a
// consensus (also the end of a detached-signatures document), the
// detached-signatures document of a consensus pair, and the adding of the
// signatures another authority sent to our own copy. Main thread only.
#pragma once

struct networkstatus_t;
struct ns_detached_signatures_t;
struct smartlist_t;

// The signature items of CONSENSUS (a consensus) for every voter's
// signature that has bytes and is not known bad, in the form of a
// detached document when FOR_DETACHED; a new text, or null when there is
// none.
char *networkstatus_format_signatures(const networkstatus_t *consensus,
                                      int for_detached_signatures);
// The detached-signatures document of CONSENSUSES (parsed consensuses,
// the ns one required; others may be null); a new text, or null (logged).
char *networkstatus_get_detached_signatures(
    networkstatus_t *const consensuses[2]);
// Adds to TARGET (a consensus) the signatures SIGS carries for its
// flavour, each checked when its certificate is known, logging every
// addition at SEVERITY with SOURCE. The number added, or -1 with *MSG_OUT
// (a static text) when SIGS is for another consensus. *MSG_OUT may be set
// (not an error) when SIGS names no digest for the flavour.
int networkstatus_add_detached_signatures(networkstatus_t *target,
                                          ns_detached_signatures_t *sigs,
                                          const char *source, int severity,
                                          const char **msg_out);
