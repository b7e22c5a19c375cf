// Subprotocol version lists: the thirteen named subprotocols, the lists this
// program supports, recommends and requires, the tests whether a list (or
// this program) supports a version, the authorities' vote that merges the
// lists of many votes, and the lists assumed for old program versions.
//
// Texts returned as const char * are constants; texts returned as char *
// are new and freed by the caller with vek_free. The only state is the
// cached parse of the supported list (protover_free_all drops it). Main
// thread only.
#pragma once

#include <cstdint>

struct smartlist_t;

// The subprotocols, by their number. Their names in lists are "Link",
// "LinkAuth", "Relay", "DirCache", "HSDir", "HSIntro", "HSRend", "Desc",
// "Microdesc", "Cons", "Padding", "FlowCtrl" and "Conflux".
enum protocol_type_t : int {
  PRT_LINK = 0,
  PRT_LINKAUTH = 1,
  PRT_RELAY = 2,
  PRT_DIRCACHE = 3,
  PRT_HSDIR = 4,
  PRT_HSINTRO = 5,
  PRT_HSREND = 6,
  PRT_DESC = 7,
  PRT_MICRODESC = 8,
  PRT_CONS = 9,
  PRT_PADDING = 10,
  PRT_FLOWCTRL = 11,
  PRT_CONFLUX = 12,
};
inline constexpr int PRT_COUNT = 13;

// The name of TYPE in lists; "UNKNOWN" (and a bug report, once per run)
// for a number outside the table.
const char *protocol_type_to_str(protocol_type_t type);

// The fixed lists: what this program supports, and what it recommends and
// requires of clients and of relays when it votes as an authority.
const char *protover_get_supported_protocols(void);
const char *protover_get_recommended_client_protocols(void);
const char *protover_get_recommended_relay_protocols(void);
const char *protover_get_required_client_protocols(void);
const char *protover_get_required_relay_protocols(void);

// The versions of TYPE this program supports, as range text ("3-5"). A
// type outside the table is fatal.
const char *protover_get_supported(protocol_type_t type);

// 1 when TEXT is not a well-formed protocol list, else 0.
int protover_list_is_invalid(const char *text);

// 1 when the first entry of LIST named exactly like TYPE lists VERSION;
// 0 when LIST is malformed, has no such entry, or VERSION is above 63.
int protocol_list_supports_protocol(const char *list, protocol_type_t type,
                                    uint32_t version);
// 1 when some entry of LIST named like TYPE, ignoring case, lists VERSION
// or a later version; 0 when LIST is malformed or none does.
int protocol_list_supports_protocol_or_later(const char *list,
                                             protocol_type_t type,
                                             uint32_t version);
// protocol_list_supports_protocol against the supported list.
int protover_is_supported_here(protocol_type_t type, uint32_t version);

// 1 when this program supports every version that LIST names (a NULL list
// names none). Otherwise 0 and, when MISSING_OUT is given, a new list text
// of the versions it lacks in *MISSING_OUT. A malformed LIST comes from a
// broken consensus: it is reported (bug report and warning) and counts as
// supported.
int protover_all_supported(const char *list, char **missing_out);

// The consensus list of the authorities' LISTS (const char * texts, fewer
// than 256; malformed ones are skipped with a warning): each name seen,
// in byte order, with the versions listed by at least THRESHOLD lists
// (the first entry of that name in each list counts). Names left without
// versions are dropped. A new text.
char *protover_compute_vote(const smartlist_t *lists, int threshold);

// The list that a relay announcing no list is assumed to support, from the
// version part of its platform line ("Vek 0.2.9.2-alpha"). NULL, a text of
// another program and recent versions give "".
const char *protover_compute_for_old_vek(const char *version);

// Drops the cached parse of the supported list (shutdown).
void protover_free_all(void);
