// Binary-to-text encodings on caller-supplied buffers: hexadecimal (upper
// case out, either case in), base32 (lower case, unpadded out, either case
// in) and base64 (RFC 4648 alphabet, padded out, optional 64-column lines).
// Encoders always NUL-terminate their output.
//
// Size misuse by the caller (a destination that cannot hold the guaranteed
// output) is a fatal assertion for the encoders and for base32_decode, and
// -1 for the hexadecimal and base64 decoders. Bad input is -1, never an
// abort. Reentrant and callable from any thread, except hex_str.
#pragma once

#include <cstddef>
#include <string>

// Hexadecimal. DEST must hold 2*SRCLEN+1 bytes.
void base16_encode(char *dest, size_t destlen, const void *src, size_t srclen);
// The same, returned: upper-case hex of SRCLEN bytes.
std::string base16_string(const void *src, size_t srclen);
// Decodes SRCLEN (even) hex digits into DEST (at least SRCLEN/2 bytes).
// Returns the bytes written, or -1 for an odd length, a short destination
// or a non-hex character (bytes written before it stay).
int base16_decode(void *dest, size_t destlen, const char *src, size_t srclen);
// Upper-case hex of the first min(FROMLEN, 32) bytes, in a static buffer
// that the next call overwrites. Not reentrant: main thread only.
const char *hex_str(const void *from, size_t fromlen);

// Base32. The buffer size (with the NUL) that SRCLEN bytes encode into.
size_t base32_encoded_size(size_t srclen);
// DEST must hold base32_encoded_size(SRCLEN) bytes.
void base32_encode(char *dest, size_t destlen, const void *src, size_t srclen);
// Decodes SRCLEN characters into floor(5*SRCLEN/8) bytes of DEST, which must
// hold that many. Returns the bytes written (0 when SRCLEN < 2), or -1 with
// a warning for a character outside the alphabet.
int base32_decode(void *dest, size_t destlen, const char *src, size_t srclen);

// Base64 flag: break the output into lines of 64 characters, each (the last
// one included) ended by "\n".
inline constexpr int BASE64_ENCODE_MULTILINE = 1;

// Characters that SRCLEN bytes encode into, excluding the NUL.
size_t base64_encode_size(size_t srclen, int flags);
// The largest byte count SRCLEN characters can decode to.
size_t base64_decode_maxsize(size_t srclen);
// Encodes into DEST, which must be longer than base64_encode_size(). Returns
// the characters written (excluding the NUL), or -1.
int base64_encode(char *dest, size_t destlen, const void *src, size_t srclen,
                  int flags);
// As base64_encode without flags, with the "=" padding removed.
int base64_encode_nopad(char *dest, size_t destlen, const void *src,
                        size_t srclen);
// Decodes SRCLEN characters into DEST. Blanks, tabs, CR, LF and VT are
// skipped; the first "=" ends the data (padding is optional). Returns the
// bytes written, or -1 for a character outside the alphabet, a single
// leftover character, or output that does not fit DESTLEN.
int base64_decode(void *dest, size_t destlen, const char *src, size_t srclen);
