// Extra-info documents: their release, and the test of whether one fits
// the router descriptor that names it. Main thread only.
#pragma once

struct crypto_pk_t;
struct extrainfo_t;
struct signed_descriptor_t;

// Releases EI with everything it owns; accepts null.
void extrainfo_free_(extrainfo_t *ei);
inline void extrainfo_free(extrainfo_t *&ei) {
  extrainfo_free_(ei);
  ei = nullptr;
}

// Whether EI fits the descriptor SD of the relay whose identity key is
// IDENTITY_PKEY (all three required): 0 it does, 1 it does not, -1 it does
// not because EI was published after SD. A pending signature is checked
// (and released) here; a bad one marks EI bad_sig. When EI does not fit
// and is the very document SD names, SD is marked extrainfo_is_bogus.
// *MSG_OUT (MSG_OUT may be null) receives a static reason.
int routerinfo_incompatible_with_extrainfo(const crypto_pk_t *identity_pkey,
                                           extrainfo_t *ei,
                                           signed_descriptor_t *sd,
                                           const char **msg_out);
