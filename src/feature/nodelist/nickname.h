// The textual names of relays that users write in the configuration and
// documents carry: nicknames and hexadecimal identity digests. Pure
// functions; any thread.
#pragma once

// Longest legal relay nickname.
inline constexpr int MAX_NICKNAME_LEN = 19;

// True for 1 to 19 ASCII letters and digits. A null text is fatal.
bool is_legal_nickname(const char *s);
// True for 40 hexadecimal digits after an optional "$", optionally followed
// by "=" or "~" and a legal nickname. A null text is fatal.
bool is_legal_hexdigest(const char *s);
