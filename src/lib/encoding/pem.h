// PEM armour: base64 text in 64-column lines between "-----BEGIN %s-----"
// and "-----END %s-----" markers naming the object type (for example
// "RSA PUBLIC KEY"). Buffers belong to the caller. Reentrant; any thread.
#pragma once

#include <cstddef>

// The buffer size, with the NUL, that pem_encode needs for SRCLEN bytes.
size_t pem_encoded_size(size_t srclen, const char *objtype);
// Writes the armoured form of SRC into DEST. Returns 0, or -1 when it does
// not fit DESTLEN.
int pem_encode(char *dest, size_t destlen, const void *src, size_t srclen,
               const char *objtype);
// Decodes the first block of type OBJTYPE in the SRCLEN bytes of SRC
// (leading whitespace and "#" comment lines are skipped; text after the end
// marker is ignored) into DEST. Returns the bytes written, or -1 for a
// missing or malformed marker, bad base64, or a short DEST.
int pem_decode(void *dest, size_t destlen, const char *src, size_t srclen,
               const char *objtype);
