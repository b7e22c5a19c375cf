// Test fixture: small votes and consensuses written by hand from the
// document grammar. A test edits the unsigned text (one change each) and
// then signs it: a vote with its authority's signing key, a consensus with
// signature blocks of well-formed but meaningless bytes unless real
// signers are given.
#pragma once

#include <string>
#include <vector>

#include "support/authcert_maker.h"

enum class ns_doc_kind { consensus_ns, consensus_md, vote };

// Replaces the first FROM in TEXT by TO; a missing FROM fails the test.
void replace_once(std::string *text, const std::string &from,
                  const std::string &to);

// The document of KIND up to and including "directory-footer" and the
// "bandwidth-weights" line, with VOTERS as voters (a vote uses only the
// first, and carries its certificate).
std::string ns_doc_unsigned(ns_doc_kind kind,
                            const std::vector<const test_authority *> &voters);

// A "directory-signature" item of AUTH over TEXT's signed region:
// ALGORITHM "" writes the two-argument form; "sha256" signs the SHA-256
// digest unless SIGN_SHA1 (as votes are checked). BOGUS_LEN > 0 writes
// that many meaningless bytes instead of a real signature.
std::string ns_doc_signature(const std::string &text,
                             const test_authority &auth,
                             const std::string &algorithm = "",
                             size_t bogus_len = 0, bool sign_sha1 = false);

// TEXT with one signature item per voter: real ones for a vote, bogus
// 128-byte ones for a consensus.
std::string ns_doc_sign(const std::string &text, ns_doc_kind kind,
                        const std::vector<const test_authority *> &voters);

// The base64 (unpadded) of 20 bytes of B, and of 32 bytes of B.
std::string b64_digest_of(unsigned char b);
std::string b64_digest256_of(unsigned char b);
