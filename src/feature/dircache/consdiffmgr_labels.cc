// Reading the labels of stored consensuses and diffs.
#include <cstring>
#include <string>

#include "feature/dircache/consdiffmgr_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Translates the text labels of store entries into digests, flavours, methods, times and voter
// lists. The functions keep no state and leave the entries unchanged; their results go to the
// return value or to the caller's output. Absent labels are an ordinary case with their own
// result, so callers must check it before using an output. Sorting relies on ISO times having the
// same order as text and as dates.
int compare_by_valid_after(const void **a, const void **b) {
  const char *va = consensus_cache_entry_get_value(
      static_cast<const consensus_cache_entry_t *>(*a), LABEL_VALID_AFTER);
  const char *vb = consensus_cache_entry_get_value(
      static_cast<const consensus_cache_entry_t *>(*b), LABEL_VALID_AFTER);
  if (!va || !vb)
    return (va != nullptr) - (vb != nullptr);
  return strcmp(va, vb);
}

// A missing label and an unreadable time both give -1, so callers cannot tell them apart.
int get_time_label(const consensus_cache_entry_t *ent, const char *label,
                   time_t *out) {
  const char *value = consensus_cache_entry_get_value(ent, label);
  if (!value || parse_iso_time_nospace(value, out) < 0)
    return -1;
  return 0;
}

}  // namespace

int cdm_entry_get_sha3_value(consdiff_digest_t *out,
                             const consensus_cache_entry_t *ent,
                             const char *label) {
  // A null entry is treated like a missing label and gives -1.
  const char *hex = ent ? consensus_cache_entry_get_value(ent, label)
                        : nullptr;
  if (!hex)
    return -1;
  // The decoded length must match exactly: 62 hex digits give 31 bytes, which is rejected with -2.
  if (base16_decode(out->data(), out->size(), hex, strlen(hex)) !=
      int(out->size()))
    return -2;
  return 0;
}

int cdm_entry_get_flavor(const consensus_cache_entry_t *ent) {
  const char *name = consensus_cache_entry_get_value(ent, LABEL_FLAVOR);
  // A missing label and a name matching no known flavour both give -1.
  if (!name)
    return -1;
  for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav)
    if (!strcmp(name,
                networkstatus_get_flavor_name(consensus_flavor_t(flav))))
      return flav;
  return -1;
}

consensus_cache_entry_t *sort_and_find_most_recent(smartlist_t *lst) {
  // The caller's own list is reordered, and the returned entry is borrowed, with no reference
  // added.
  smartlist_sort(lst, compare_by_valid_after);
  if (smartlist_len(lst) == 0)
    return nullptr;
  return static_cast<consensus_cache_entry_t *>(
      smartlist_get(lst, smartlist_len(lst) - 1));
}

int consensus_compression_method_pos(compress_method_t method) {
  for (int i = 0; i < n_consensus_compression_methods; ++i)
    if (compress_consensus_with[i] == method)
      return i;
  return -1;
}

compress_method_t cdm_entry_get_method(const consensus_cache_entry_t *ent) {
  const char *name =
      consensus_cache_entry_get_value(ent, LABEL_COMPRESSION_TYPE);
  // No label means uncompressed, because fill_output writes none for NO_METHOD.
  return name ? compression_method_get_by_name(name) : NO_METHOD;
}

int consensus_cache_entry_get_voter_id_digests(
    const consensus_cache_entry_t *ent, smartlist_t *out) {
  const char *value = consensus_cache_entry_get_value(ent, LABEL_SIGNATORIES);
  if (!value)
    return -1;
  // "A, B" yields "A" and "B". Empty items are kept: "A," yields "A" and an empty string, and an
  // empty label yields one empty string.
  std::string_view rest = value;
  while (true) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
      item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
      item.remove_suffix(1);
    // The list receives copies, which its owner must free.
    smartlist_add_strdup(out, std::string(item).c_str());
    // The item just added was the last, as no comma followed it.
    if (comma == std::string_view::npos)
      return 0;
    rest.remove_prefix(comma + 1);
  }
}

int consensus_cache_entry_get_valid_after(const consensus_cache_entry_t *ent,
                                          time_t *out) {
  // For a diff this is the time of its target, not of its base.
  return get_time_label(ent, LABEL_VALID_AFTER, out);
}

int consensus_cache_entry_get_fresh_until(const consensus_cache_entry_t *ent,
                                          time_t *out) {
  return get_time_label(ent, LABEL_FRESH_UNTIL, out);
}

int consensus_cache_entry_get_valid_until(const consensus_cache_entry_t *ent,
                                          time_t *out) {
  // A diff has this label only if its target had it, so -1 is a normal answer here.
  return get_time_label(ent, LABEL_VALID_UNTIL, out);
}
