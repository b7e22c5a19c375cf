// The textual names of relays that users write in the configuration and
// documents carry: nicknames and hexadecimal identity digests. Pure
// functions; any thread.
#pragma once

#include <cstdint>

// Longest legal relay nickname.
inline constexpr int MAX_NICKNAME_LEN = 19;

// True for 1 to 19 ASCII letters and digits. A null text is fatal.
bool is_legal_nickname(const char *s);
// True for 40 hexadecimal digits after an optional "$", optionally followed
// by "=" or "~" and a legal nickname. A null text is fatal.
bool is_legal_hexdigest(const char *s);
// Text not beginning with "$" must be a legal nickname; text beginning
// with "$" a legal hexadecimal digest (so 40 bare digits are refused).
bool is_legal_nickname_or_hexdigest(const char *s);

// Decodes the first 40 hexadecimal digits of S, after one optional "$",
// into the 20 bytes of DIGEST_OUT; what follows them is ignored. 0, or -1
// when S is shorter or not hexadecimal.
int hexdigest_to_digest(const char *s, char *digest_out);
// Decodes an identity written as "$" (optional), 40 hexadecimal digits and
// optionally "=" or "~" and a nickname of at most 19 characters: the 20
// digest bytes into DIGEST_OUT, the qualifier ("=", "~" or NUL) into
// *QUALIFIER_OUT and the nickname (or "") into NICKNAME_OUT (20 bytes).
// 0, or -1 for any other text. A null S is fatal.
int hex_digest_nickname_decode(const char *s, char *digest_out,
                               char *qualifier_out, char *nickname_out);
// Whether S names the relay IDENTITY_DIGEST (20 bytes) called NICKNAME
// (may be null): "=" never matches, "~" needs the nickname to match
// without regard to case.
bool hex_digest_nickname_matches(const char *s, const char *identity_digest,
                                 const char *nickname);
