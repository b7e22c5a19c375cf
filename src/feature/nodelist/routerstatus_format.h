// The text of one consensus entry, as a vote, either consensus flavour or
// the controller writes it: one writer for every form, read back by the
// consensus parser. Main thread only.
#pragma once

#include <ctime>

struct routerstatus_t;
struct vote_routerstatus_t;

// Which lines an entry is written with.
enum routerstatus_format_type_t {
  RS_FORMAT_CONSENSUS = 1,            // "ns" consensus: "r", "a"
  RS_FORMAT_VOTE = 2,                 // every line up to "id", "stats"
  RS_FORMAT_CONTROL = 3,              // controller: "r" to "p"
  RS_FORMAT_CONSENSUS_MICRODESC = 4,  // "r" without descriptor digest, "a"
};

// The lines of RS in FORMAT as a new string (vek_free), or NULL when a
// vote entry cannot be written: its relay's descriptor is unknown.
// VERSION and PROTOCOLS (may be NULL) give the "v" and "pr" lines; VRS is
// the vote entry wrapping RS in the vote form, else NULL. The publication
// time is DECLARED_PUBLISH_TIME unless negative, else VRS's, else a fixed
// far-future time. A descriptor whose digest differs from a vote or
// consensus entry's is a fatal internal error.
char *routerstatus_format_entry(const routerstatus_t *rs, const char *version,
                                const char *protocols,
                                routerstatus_format_type_t format,
                                const vote_routerstatus_t *vrs,
                                time_t declared_publish_time);
