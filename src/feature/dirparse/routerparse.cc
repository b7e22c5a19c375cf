// Splitting a text of many router descriptors or extra-info documents,
// and the parser's start-up and exit.
#include "feature/dirparse/routerparse.h"

#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/dirparse/sigcommon.h"
#include "feature/dirparse/unparseable.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/sandbox/sandbox.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"

namespace {

// Whatever is this short after the last document is not another one.
constexpr ptrdiff_t kMinDocument = 32;

constexpr char kRouterSigStart[] = "\nrouter-signature";
constexpr char kRouterSigEnd[] = "\n-----END SIGNATURE-----\n";

// The next document in [S, EOS): where it starts (its first annotation
// line, else its keyword line), its keyword line and its end.
struct next_doc {
  const char *start = nullptr;
  const char *keyword = nullptr;
  const char *end = nullptr;
  bool is_extrainfo = false;
};

// Finds the keyword line of the next document, remembering the first
// annotation line before it. False when there is none.
bool find_doc_start(const char *s, const char *eos, next_doc *doc) {
  const char *annotation = nullptr;
  for (const char *line = s; line < eos;) {
    const size_t left = size_t(eos - line);
    if (*line == '@' && !annotation)
      annotation = line;
    if (!fast_memcmpstart(line, left, "router ") ||
        !fast_memcmpstart(line, left, "extra-info ")) {
      doc->keyword = line;
      doc->is_extrainfo = *line == 'e';
      doc->start = annotation ? annotation : line;
      return true;
    }
    const auto *nl = static_cast<const char *>(memchr(line, '\n', left));
    if (!nl)
      return false;
    line = nl + 1;
  }
  return false;
}

// The end of the document whose keyword line is at KEYWORD: after the
// newline that ends its signature block. Null when it has none.
const char *find_doc_end(const char *keyword, const char *eos) {
  const auto *sig = static_cast<const char *>(
      vek_memstr(keyword, size_t(eos - keyword), kRouterSigStart));
  if (!sig)
    return nullptr;
  const auto *end = static_cast<const char *>(
      vek_memstr(sig, size_t(eos - sig), kRouterSigEnd));
  return end ? end + strlen(kRouterSigEnd) : nullptr;
}

// Parses DOC into a record of its kind (routerinfo_t or extrainfo_t),
// with *SD_OUT its stored form; null on failure, with *CAN_DL_AGAIN set as
// the entry parsers do.
void *parse_doc(const next_doc &doc, int cache_copy, int allow_annotations,
                const char *prepend, int *can_dl_again,
                signed_descriptor_t **sd_out) {
  if (doc.is_extrainfo) {
    extrainfo_t *ei = extrainfo_parse_entry_from_string(
        doc.start, doc.end, cache_copy, router_get_routerlist()->identity_map,
        can_dl_again);
    if (ei)
      *sd_out = &ei->cache_info;
    return ei;
  }
  routerinfo_t *ri = router_parse_entry_from_string(
      doc.start, doc.end, cache_copy, allow_annotations, prepend,
      can_dl_again);
  if (!ri)
    return nullptr;
  log_debug(LD_DIR, "Read router '%s', purpose '%s'", ri->nickname,
            router_purpose_to_string(ri->purpose));
  *sd_out = &ri->cache_info;
  return ri;
}

// Records the digest of a document that failed for good, when it can be
// computed and the document starts with its keyword line.
void note_invalid(const next_doc &doc, smartlist_t *invalid_digests) {
  if (!invalid_digests || doc.start != doc.keyword)
    return;
  char digest[DIGEST_LEN];
  const size_t len = size_t(doc.end - doc.start);
  const int r = doc.is_extrainfo
                    ? router_get_extrainfo_hash(doc.start, len, digest)
                    : router_get_router_hash(doc.start, len, digest);
  if (r == 0)
    smartlist_add(invalid_digests, vek_memdup(digest, DIGEST_LEN));
}

}  // namespace

void routerparse_init(void) {
  if (!sandbox_is_active() && !get_options()->Sandbox)
    dump_desc_init();
}

void routerparse_free_all(void) { dump_desc_fifo_cleanup(); }

int router_parse_list_from_string(const char **s, const char *eos,
                                  smartlist_t *dest,
                                  saved_location_t saved_location,
                                  int want_extrainfo, int allow_annotations,
                                  const char *prepend_annotations,
                                  smartlist_t *invalid_digests_out) {
  vek_assert(s && *s && dest);
  const char *const text = *s;
  if (!eos)
    eos = text + strlen(text);
  const int cache_copy = saved_location != SAVED_IN_CACHE;
  for (;;) {
    *s = eat_whitespace_eos(*s, eos);
    if (eos - *s <= kMinDocument)
      break;
    next_doc doc;
    if (!find_doc_start(*s, eos, &doc))
      break;
    doc.end = find_doc_end(doc.keyword, eos);
    if (!doc.end) {
      *s = doc.start;
      break;
    }
    *s = doc.end;
    if (doc.is_extrainfo != bool(want_extrainfo))
      continue;
    int can_dl_again = 0;
    signed_descriptor_t *sd = nullptr;
    void *record = parse_doc(doc, cache_copy, allow_annotations,
                             prepend_annotations, &can_dl_again, &sd);
    if (!record) {
      if (!can_dl_again)
        note_invalid(doc, invalid_digests_out);
      continue;
    }
    sd->saved_location = saved_location;
    if (saved_location != SAVED_NOWHERE)
      sd->saved_offset = doc.start - text;
    smartlist_add(dest, record);
  }
  return 0;
}
