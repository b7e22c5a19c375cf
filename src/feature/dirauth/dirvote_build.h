// The authority's own vote document: built from its router list, written,
// signed with its v3 signing key and parsed back before anyone sees it.
// Main thread only.
//
// Not built yet: the vote document itself; no vote is built, so the vote
// step of a round posts nothing.
#pragma once

struct authority_cert_t;
struct crypto_pk_t;
struct or_options_t;

// The signed text of this authority's vote for OPTIONS, signed with KEY
// and carrying CERT (both required); a new string, or null (logged). Now:
// null.
char *dirvote_build_own_vote(const or_options_t *options, crypto_pk_t *key,
                             const authority_cert_t *cert);
