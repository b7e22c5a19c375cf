// Node families: parsing into the interned member form, writing back, and
// membership.
#include "feature/nodelist/nodefamily.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "feature/nodelist/nickname.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodefamily_st.h"
#include "feature/nodelist/nodelist.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/compat_string.h"
#include "lib/string/util_string.h"

namespace {

using member_t = std::array<uint8_t, NODEFAMILY_MEMBER_LEN>;

// Keys view the members of the family they map to.
std::unordered_map<std::string_view, nodefamily_t *> *nodefamily_map;

// Views the records in place, without a copy. The map uses such views as keys, so the records of
// an interned family must not change while it is in the map.
std::string_view members_of(const nodefamily_t *family) {
  return {reinterpret_cast<const char *>(family->family_members),
          size_t(family->n_members) * NODEFAMILY_MEMBER_LEN};
}

const uint8_t *member_at(const nodefamily_t *family, int i) {
  return family->family_members + size_t(i) * NODEFAMILY_MEMBER_LEN;
}

// Reads one element into *OUT: 1 recognized, 0 unrecognized, -1 a
// fingerprint that does not decode.
int member_from_element(const char *element, member_t *out) {
  // Sorting and interning compare whole records, so the bytes after a short nickname must be the
  // same each time. The zeros also end the string when a name is copied out again.
  out->fill(0);
  if (is_legal_nickname(element)) {
    (*out)[0] = NODEFAMILY_BY_NICKNAME;
    // Lower-casing makes "Alice" and "ALICE" the same record, which intern then merges. The loop
    // has no bound of its own and depends on is_legal_nickname to limit the length.
    for (size_t i = 0; element[i]; ++i)
      (*out)[1 + i] = uint8_t(vek_tolower(element[i]));
    return 1;
  }
  if (!is_legal_hexdigest(element))
    return 0;
  char digest[DIGEST_LEN], qualifier, nickname[MAX_NICKNAME_LEN + 1];
  // The qualifier and nickname are decoded but dropped, so elements that differ only in those
  // parts become the same member.
  if (hex_digest_nickname_decode(element, digest, &qualifier, nickname) < 0)
    return -1;
  (*out)[0] = NODEFAMILY_BY_RSA_ID;
  memcpy(out->data() + 1, digest, DIGEST_LEN);
  return 1;
}

// Returns the shared family for a set of members, with one reference for the caller. Sorting and
// removing duplicates must precede the lookup: "b a b" and "a b" then give the same key. The
// caller's vector is changed by this.
nodefamily_t *intern(std::vector<member_t> *members) {
  std::sort(members->begin(), members->end());
  members->erase(std::unique(members->begin(), members->end()),
                 members->end());
  const std::string_view key(reinterpret_cast<const char *>(members->data()),
                             members->size() * NODEFAMILY_MEMBER_LEN);
  if (!nodefamily_map)
    nodefamily_map = new std::unordered_map<std::string_view, nodefamily_t *>;
  if (auto it = nodefamily_map->find(key); it != nodefamily_map->end()) {
    ++it->second->refcnt;
    return it->second;
  }
  // The records follow the header in the same allocation: two members need 42 extra bytes.
  auto *family = static_cast<nodefamily_t *>(
      vek_malloc_zero(sizeof(nodefamily_t) + key.size()));
  family->refcnt = 1;
  family->n_members = int(members->size());
  memcpy(family->family_members, key.data(), key.size());
  // The key has to view the family's own records, because the lookup key points into the caller's
  // vector and would dangle. The records must be copied before this, since emplace hashes them.
  nodefamily_map->emplace(members_of(family), family);
  return family;
}

bool member_names(const uint8_t *member, const char *name) {
  char stored[MAX_NICKNAME_LEN + 1] = {0};
  memcpy(stored, member + 1, DIGEST_LEN);
  // Stored names are already lower case; ignoring case here lets the caller pass a name in any
  // case.
  return strcasecmp(stored, name) == 0;
}

}  // namespace

nodefamily_t *nodefamily_parse(const char *text, const uint8_t *rsa_id_self,
                               unsigned flags) {
  smartlist_t *pieces = smartlist_new();
  smartlist_split_string(pieces, text, nullptr,
                         SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY, 0);
  nodefamily_t *family =
      nodefamily_from_members(pieces, rsa_id_self, flags, nullptr);
  smartlist_free_all(pieces);
  return family;
}

nodefamily_t *nodefamily_from_members(const smartlist_t *members,
                                      const uint8_t *rsa_id_self,
                                      unsigned flags,
                                      smartlist_t *unrecognized_out) {
  const int severity =
      (flags & NODEFAMILY_WARN_MALFORMED) ? LOG_WARN : LOG_INFO;
  std::vector<member_t> records;
  records.reserve(size_t(smartlist_len(members)) + 1);
  bool bad = false;
  for (const char *element : smartlist_items<const char>(members)) {
    member_t m;
    const int r = member_from_element(element, &m);
    if (r > 0) {
      records.push_back(m);
      continue;
    }
    // A fingerprint that fails to decode gives -1, so it is logged but not handed back through
    // unrecognized_out.
    if (r == 0 && unrecognized_out)
      smartlist_add_strdup(unrecognized_out, element);
    log_fn(severity, LD_GENERAL,
           "Bad element %s while parsing a node family.", escaped(element));
    bad = true;
  }
  // Tested after the loop, so each bad element is logged and the unrecognized ones are handed back
  // even if the call then fails. Without the flag, bad elements are merely left out of the family.
  if (bad && (flags & NODEFAMILY_REJECT_MALFORMED))
    return nullptr;
  // The relay's own record goes through the same sort and de-duplication, so a line that already
  // lists its fingerprint gains no second one.
  if (rsa_id_self) {
    member_t self{};
    self[0] = NODEFAMILY_BY_RSA_ID;
    memcpy(self.data() + 1, rsa_id_self, DIGEST_LEN);
    records.push_back(self);
  }
  return intern(&records);
}

char *nodefamily_canonicalize(const char *text, const uint8_t *rsa_id_self,
                              unsigned flags) {
  smartlist_t *pieces = smartlist_new();
  smartlist_t *out = smartlist_new();
  smartlist_split_string(pieces, text, nullptr,
                         SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY, 0);
  // Unrecognized elements land in out first; the family's text is then split into the same list,
  // and one sort mixes both groups. With !x unrecognized and no own id, "Bob alice !x" becomes "!x
  // alice bob". Repeated unrecognized elements stay repeated. A rejected family is null and
  // formats as "", leaving just the unrecognized elements.
  nodefamily_t *family =
      nodefamily_from_members(pieces, rsa_id_self, flags, out);
  char *formatted = nodefamily_format(family);
  smartlist_split_string(out, formatted, nullptr,
                         SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY, 0);
  smartlist_sort_strings(out);
  char *result = smartlist_join_strings(out, " ", 0, nullptr);
  vek_free(formatted);
  nodefamily_free(family);
  smartlist_free_all(pieces);
  smartlist_free_all(out);
  return result;
}

char *nodefamily_format(const nodefamily_t *family) {
  if (!family)
    return vek_strdup("");
  smartlist_t *out = smartlist_new();
  for (int i = 0; i < family->n_members; ++i) {
    const uint8_t *m = member_at(family, i);
    // The fingerprint tag is 0 and the nickname tag 1, so in the sorted records fingerprints come
    // before nicknames.
    if (m[0] == NODEFAMILY_BY_RSA_ID) {
      char hex[2 * DIGEST_LEN + 1];
      base16_encode(hex, sizeof(hex), reinterpret_cast<const char *>(m + 1),
                    DIGEST_LEN);
      smartlist_add_asprintf(out, "$%s", hex);
    } else if (m[0] == NODEFAMILY_BY_NICKNAME) {
      char name[MAX_NICKNAME_LEN + 1] = {0};
      memcpy(name, m + 1, DIGEST_LEN);
      smartlist_add_strdup(out, name);
    } else {
      vek_assert_nonfatal_unreached();
    }
  }
  char *result = smartlist_join_strings(out, " ", 0, nullptr);
  smartlist_free_all(out);
  return result;
}

void nodefamily_free_(nodefamily_t *family) {
  if (!family || --family->refcnt > 0)
    return;
  // The entry is erased while the family still exists, because its key views the family's own
  // bytes.
  nodefamily_map->erase(members_of(family));
  vek_free_(family);
}

bool nodefamily_contains_rsa_id(const nodefamily_t *family,
                                const uint8_t *rsa_id) {
  if (!family)
    return false;
  for (int i = 0; i < family->n_members; ++i) {
    const uint8_t *m = member_at(family, i);
    if (m[0] == NODEFAMILY_BY_RSA_ID && !memcmp(m + 1, rsa_id, DIGEST_LEN))
      return true;
  }
  return false;
}

bool nodefamily_contains_nickname(const nodefamily_t *family,
                                  const char *name) {
  if (!family)
    return false;
  for (int i = 0; i < family->n_members; ++i) {
    const uint8_t *m = member_at(family, i);
    if (m[0] == NODEFAMILY_BY_NICKNAME && member_names(m, name))
      return true;
  }
  return false;
}

// Either form of membership is enough. The nickname is tried only when the node has one; the RSA
// identity is tried in both cases.
bool nodefamily_contains_node(const nodefamily_t *family, const node_t *node) {
  if (!family)
    return false;
  const char *name = node_get_nickname(node);
  if (name && nodefamily_contains_nickname(family, name))
    return true;
  return nodefamily_contains_rsa_id(
      family, reinterpret_cast<const uint8_t *>(node->identity));
}

// Members without a known node are skipped. A relay declared both by nickname and by fingerprint
// has two records, so its node can be appended twice.
void nodefamily_add_nodes_to_smartlist(const nodefamily_t *family,
                                       smartlist_t *out) {
  if (!family)
    return;
  for (int i = 0; i < family->n_members; ++i) {
    const uint8_t *m = member_at(family, i);
    const node_t *node = nullptr;
    if (m[0] == NODEFAMILY_BY_RSA_ID) {
      node = node_get_by_id(reinterpret_cast<const char *>(m + 1));
    } else if (m[0] == NODEFAMILY_BY_NICKNAME) {
      char name[MAX_NICKNAME_LEN + 1] = {0};
      memcpy(name, m + 1, DIGEST_LEN);
      node = node_get_by_nickname(name, NNF_NO_WARN_UNNAMED);
    }
    if (node)
      smartlist_add(out, const_cast<node_t *>(node));
  }
}

void nodefamily_free_all(void) {
  delete nodefamily_map;
  nodefamily_map = nullptr;
}
