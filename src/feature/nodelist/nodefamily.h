// Declared relay families ("family" lines of descriptors and
// microdescriptors), kept once each: a nodefamily_t is the sorted,
// de-duplicated member list, interned and shared by reference count. Each
// holder owns one reference and drops it with nodefamily_free. Main
// thread only.
#pragma once

#include <cstdint>

struct node_t;
struct nodefamily_t;
struct smartlist_t;

// Parse flags.
inline constexpr unsigned NODEFAMILY_WARN_MALFORMED = 1;   // warn, not info
inline constexpr unsigned NODEFAMILY_REJECT_MALFORMED = 2;  // fail on any

// The family of the whitespace-separated TEXT, plus RSA_ID_SELF (20 bytes,
// may be null) as a member. A new reference, or NULL when
// NODEFAMILY_REJECT_MALFORMED is set and an element was bad.
nodefamily_t *nodefamily_parse(const char *text, const uint8_t *rsa_id_self,
                               unsigned flags);
// The same from a list of element strings; elements that are neither a
// nickname nor a fingerprint are appended (copies) to UNRECOGNIZED_OUT
// when it is given.
nodefamily_t *nodefamily_from_members(const smartlist_t *members,
                                      const uint8_t *rsa_id_self,
                                      unsigned flags,
                                      smartlist_t *unrecognized_out);
// The canonical text of a family line: members sorted by byte value and
// joined by single spaces, fingerprints as "$" and upper-case hex,
// nicknames lower case, unrecognized elements verbatim, RSA_ID_SELF
// included. A new string.
char *nodefamily_canonicalize(const char *text, const uint8_t *rsa_id_self,
                              unsigned flags);
// The members joined by spaces in stored order; "" for NULL. A new string.
char *nodefamily_format(const nodefamily_t *family);

void nodefamily_free_(nodefamily_t *family);  // accepts NULL
inline void nodefamily_free(nodefamily_t *&family) {
  nodefamily_free_(family);
  family = nullptr;
}

// Membership; a NULL family contains nothing.
bool nodefamily_contains_rsa_id(const nodefamily_t *family,
                                const uint8_t *rsa_id);
bool nodefamily_contains_nickname(const nodefamily_t *family,
                                  const char *name);
bool nodefamily_contains_node(const nodefamily_t *family, const node_t *node);
// Appends to OUT, in member order, the node of each member that has one.
void nodefamily_add_nodes_to_smartlist(const nodefamily_t *family,
                                       smartlist_t *out);
// Frees the intern table (families still referenced stay).
void nodefamily_free_all(void);
