/*
 * Answers questions about protocol versions from constant lists and from lists given as text. Each
 * text is parsed into entries with version masks, and the tests then come down to bit operations
 * on those masks. This program's own list is parsed once, on first need, and shared by the later
 * tests until protover_free_all drops it. Old program versions are mapped to an assumed list by
 * walking a table of cutoffs from newest to oldest.
 */
#include "core/or/versions/protover.h"

#include <array>
#include <optional>
#include <string_view>

#include "core/or/versions/protocol_list.h"
#include "core/or/versions/versions.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/compat_string.h"

namespace {

// Rows stand in the order of protocol_type_t, because a type is used directly as the index.
struct protocol_type_row_t {
  const char *name;
  const char *supported;  // the versions this program speaks
};

// Indexed by protocol_type_t.
constexpr std::array<protocol_type_row_t, PRT_COUNT> kProtocolTypes = {{
    {"Link", "3-5"},
    {"LinkAuth", "3"},
    {"Relay", "2-6"},
    {"DirCache", "2"},
    {"HSDir", "2"},
    {"HSIntro", "4-5"},
    {"HSRend", "1-2"},
    {"Desc", "1-4"},
    {"Microdesc", "1-3"},
    {"Cons", "1-2"},
    {"Padding", "2"},
    {"FlowCtrl", "1-2"},
    {"Conflux", "1"},
}};

// Repeats the versions of the supported column in kProtocolTypes, sorted by name. Change both
// together: protover_get_supported reads the table, while the support tests parse this text.
constexpr char kSupportedProtocols[] =
    "Conflux=1 Cons=1-2 Desc=1-4 DirCache=2 FlowCtrl=1-2 HSDir=2 "
    "HSIntro=4-5 HSRend=1-2 Link=3-5 LinkAuth=3 Microdesc=1-3 Padding=2 "
    "Relay=2-6";
constexpr char kRecommendedClientProtocols[] =
    "Cons=2 Desc=2-4 DirCache=2 FlowCtrl=1-2 HSDir=2 HSIntro=4 HSRend=2 "
    "Link=4-5 Microdesc=2-3 Relay=2-6";
constexpr char kRecommendedRelayProtocols[] =
    "Cons=2 Desc=2-4 DirCache=2 FlowCtrl=1-2 HSDir=2 HSIntro=4-5 HSRend=2 "
    "Link=4-5 LinkAuth=3 Microdesc=2-3 Relay=2-6";
constexpr char kRequiredClientProtocols[] =
    "Cons=2 Desc=2 FlowCtrl=1 Link=4 Microdesc=2 Relay=2";
constexpr char kRequiredRelayProtocols[] =
    "Cons=2 Desc=2 DirCache=2 FlowCtrl=1-2 HSDir=2 HSIntro=4-5 HSRend=2 "
    "Link=4-5 LinkAuth=3 Microdesc=2 Relay=2-4";

// The lists assumed for old versions that announce none, newest first: a
// version at least CUTOFF (and below the previous row's) supports LIST.
struct old_version_row_t {
  const char *cutoff;
  const char *list;
};
// The order matters because the first row that matches wins; an older cutoff placed earlier would
// hide the newer rows below it.
constexpr std::array<old_version_row_t, 4> kOldVersionLists = {{
    {"0.2.9.3-alpha", ""},
    {"0.2.9.1-alpha",
     "Cons=1-2 Desc=1-2 DirCache=1 HSDir=1 HSIntro=3 HSRend=1-2 Link=1-4 "
     "LinkAuth=1 Microdesc=1-2 Relay=1-2"},
    {"0.2.7.5",
     "Cons=1-2 Desc=1-2 DirCache=1 HSDir=1 HSIntro=3 HSRend=1 Link=1-4 "
     "LinkAuth=1 Microdesc=1-2 Relay=1-2"},
    {"0.2.4.19",
     "Cons=1 Desc=1 DirCache=1 HSDir=1 HSIntro=3 HSRend=1 Link=1-4 "
     "LinkAuth=1 Microdesc=1 Relay=1-2"},
}};
// Assumed when a descriptor gives no version at all.
constexpr char kDefaultOldVersion[] = "0.2.5.15";

// The parse of kSupportedProtocols, made on first use.
std::optional<protocol_list_t> g_supported;

// The reference stays valid until protover_free_all, after which the next call parses again. The
// assertion holds as long as the constant is well formed, so a typing error in it stops the
// program on first use.
const protocol_list_t &supported_list() {
  if (!g_supported) {
    g_supported = parse_protocol_entries(kSupportedProtocols);
    vek_assert(g_supported.has_value());
  }
  return *g_supported;
}

// Only the first entry with the exact name counts. A version above 63 has no bit, so the answer is
// false without a separate range check.
bool list_contains(const protocol_list_t &list, protocol_type_t type,
                   uint32_t version) {
  const protocol_entry_t *entry =
      protocol_list_find(list, protocol_type_to_str(type));
  return entry && (entry->bitmask & protocol_version_bit(version));
}

}  // namespace

const char *protocol_type_to_str(protocol_type_t type) {
  // The cast turns a negative number into a very large one, so a single comparison covers both
  // ends of the table.
  IF_BUG_ONCE(static_cast<unsigned>(type) >= kProtocolTypes.size()) {
    return "UNKNOWN";
  }
  return kProtocolTypes[type].name;
}

const char *protover_get_supported_protocols(void) {
  return kSupportedProtocols;
}
const char *protover_get_recommended_client_protocols(void) {
  return kRecommendedClientProtocols;
}
const char *protover_get_recommended_relay_protocols(void) {
  return kRecommendedRelayProtocols;
}
const char *protover_get_required_client_protocols(void) {
  return kRequiredClientProtocols;
}
const char *protover_get_required_relay_protocols(void) {
  return kRequiredRelayProtocols;
}

const char *protover_get_supported(protocol_type_t type) {
  vek_assert(static_cast<unsigned>(type) < kProtocolTypes.size());
  return kProtocolTypes[type].supported;
}

int protover_list_is_invalid(const char *text) {
  // Comes before the parse because building a string view from a null pointer is undefined. Empty
  // text is well formed and gives 0.
  vek_assert(text);
  return parse_protocol_entries(text) ? 0 : 1;
}

int protocol_list_supports_protocol(const char *list, protocol_type_t type,
                                    uint32_t version) {
  vek_assert(list);
  const std::optional<protocol_list_t> parsed = parse_protocol_entries(list);
  return parsed && list_contains(*parsed, type, version);
}

int protocol_list_supports_protocol_or_later(const char *list,
                                             protocol_type_t type,
                                             uint32_t version) {
  vek_assert(list);
  const std::optional<protocol_list_t> parsed = parse_protocol_entries(list);
  // Must precede the shift below, which is undefined for counts of 64 or more.
  if (!parsed || version > MAX_PROTOCOL_VERSION)
    return 0;
  const char *name = protocol_type_to_str(type);
  // Bits VERSION to 63: for version 3 everything but bits 0 to 2, so an entry listing only version
  // 5 matches.
  const uint64_t at_or_after = ~uint64_t{0} << version;
  // Goes on past a matching name whose versions are all too old, since a repeated name may list a
  // later one further on. The exact test looks at the first such entry only.
  for (const protocol_entry_t &entry : *parsed) {
    if (!strcasecmp(entry.name.c_str(), name) &&
        (entry.bitmask & at_or_after))
      return 1;
  }
  return 0;
}

int protover_is_supported_here(protocol_type_t type, uint32_t version) {
  return list_contains(supported_list(), type, version);
}

int protover_all_supported(const char *list, char **missing_out) {
  // On this and the other paths that return 1, *missing_out is left untouched, so a caller must
  // not read it without having set it first.
  if (!list)
    return 1;
  const std::optional<protocol_list_t> parsed = parse_protocol_entries(list);
  if (BUG(!parsed)) {
    log_warn(LD_NET, "Received an unparseable protocol list %s from the "
             "consensus", escaped(list));
    return 1;
  }
  protocol_list_t missing;
  for (const protocol_entry_t &entry : *parsed) {
    const protocol_entry_t *ours = protocol_list_find(supported_list(),
                                                      entry.name);
    // The versions asked for minus our own: "Link=4-7" against our 3-5 leaves 6-7. For a name we
    // do not know, all its versions are lacking, but an entry with an empty mask lacks nothing
    // even then.
    const uint64_t lacking = entry.bitmask & ~(ours ? ours->bitmask : 0);
    if (lacking)
      missing.push_back({entry.name, lacking});
  }
  if (missing.empty())
    return 1;
  // The caller owns this copy. Entries keep the order of the input, and a name repeated there can
  // appear repeatedly here.
  if (missing_out)
    *missing_out = vek_strdup(encode_protocol_entries(missing).c_str());
  return 0;
}

const char *protover_compute_for_old_vek(const char *version) {
  if (!version)
    version = kDefaultOldVersion;
  for (const old_version_row_t &row : kOldVersionLists) {
    if (vek_version_as_new_as(version, row.cutoff))
      return row.list;
  }
  // Older than every cutoff: no protocol is assumed.
  return "";
}

// Ends the life of references handed out by supported_list.
void protover_free_all(void) { g_supported.reset(); }
