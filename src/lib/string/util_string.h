// Locale-independent string services for the parsers and formatters of the
// daemon: memory searching and zero tests, in-place case changes and
// stripping, predicates, prefix and suffix comparisons, whitespace and
// comment skipping for line-oriented formats, and UTF-8 validation.
// Nothing here allocates. Argument faults (null strings, an empty needle,
// an end before a start) are raw assertions. Reentrant; any thread.
#pragma once

#include <cstddef>

// Memory searching.
// The first occurrence of the NLEN-byte NEEDLE in the HLEN-byte HAYSTACK, or
// NULL (also when HLEN < NLEN). NLEN must not be 0.
const void *vek_memmem(const void *haystack, size_t hlen, const void *needle,
                       size_t nlen);
// The same with a NUL-terminated (non-empty) needle.
const void *vek_memstr(const void *haystack, size_t hlen, const char *needle);

// Zero tests.
// 1 when all LEN bytes are zero. Fast and not constant-time: never use it on
// secrets (use safe_mem_is_zero).
int fast_mem_is_zero(const char *mem, size_t len);
// 1 when the 20-byte (32-byte) digest is all zero; constant-time.
int vek_digest_is_zero(const char *digest);
int vek_digest256_is_zero(const char *digest);

// In-place changes.
void vek_strlower(char *s);  // A-Z to a-z only
void vek_strupper(char *s);  // a-z to A-Z only
// Removes every occurrence of any character of STRIP from S.
void vek_strstrip(char *s, const char *strip);
// Replaces every FIND in S by REPLACEMENT.
void vek_strreplacechar(char *s, char find, char replacement);

// Predicates (1 or 0).
int vek_strisprint(const char *s);     // every byte in 32..126
int vek_strisnonupper(const char *s);  // no A-Z
int vek_strisspace(const char *s);     // every byte whitespace; "" qualifies
// Non-empty; a letter or '_' first, then letters, digits and '_'.
int string_is_C_identifier(const char *s);
// Well-formed UTF-8 (RFC 3629) of LEN bytes; NUL bytes are characters. A
// NULL STR is valid only with LEN 0 (otherwise reported as a bug through
// the error writer, and invalid).
int string_is_utf8(const char *str, size_t len);
// As string_is_utf8, and no leading byte-order mark (U+FEFF) or U+FFFE.
int string_is_utf8_no_bom(const char *str, size_t len);

// Comparisons (<0, 0, >0 as strcmp).
// Like strcmp; NULL sorts before every string and equals NULL.
int strcmp_opt(const char *s1, const char *s2);
// Compares S1 with PREFIX over PREFIX's length only (0: S1 starts with it).
int strcmpstart(const char *s1, const char *prefix);
int strcasecmpstart(const char *s1, const char *prefix);
// -1 when MEMLEN is shorter than PREFIX, else memcmp over PREFIX's length.
int fast_memcmpstart(const void *mem, size_t memlen, const char *prefix);
// Compares the end of S1 with SUFFIX; a shorter S1 is compared whole.
int strcmpend(const char *s1, const char *suffix);
int strcasecmpend(const char *s1, const char *suffix);

// Whitespace and comments of line formats.
// Skips blanks, tabs, CR and LF, and "#" comments up to (not past) their
// newline, repeatedly; returns the first other character.
const char *eat_whitespace(const char *s);
// The same within [S, EOS).
const char *eat_whitespace_eos(const char *s, const char *eos);
// Skip blanks, tabs and CR only; no comments.
const char *eat_whitespace_no_nl(const char *s);
const char *eat_whitespace_eos_no_nl(const char *s, const char *eos);
// The first NUL, blank, tab, CR, LF or "#" (within [S, EOS)).
const char *find_whitespace(const char *s);
const char *find_whitespace_eos(const char *s, const char *eos);
// The first line of HAYSTACK (its start, or just after a newline) that
// begins with PREFIX, or NULL.
const char *find_str_at_start_of_line(const char *haystack,
                                      const char *prefix);

// Mutable forms of the scanners, for callers that own the text.
inline char *eat_whitespace(char *s) {
  return const_cast<char *>(eat_whitespace(static_cast<const char *>(s)));
}
inline char *eat_whitespace_no_nl(char *s) {
  return const_cast<char *>(
      eat_whitespace_no_nl(static_cast<const char *>(s)));
}
inline char *find_whitespace(char *s) {
  return const_cast<char *>(find_whitespace(static_cast<const char *>(s)));
}
