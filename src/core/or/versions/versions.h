// Software version strings: parsing "0.4.9.18-alpha-dev (git-...)" into a
// comparable record, comparing, sorting, classifying our own version
// against a recommended list, and reading the version of a platform line
// ("Vek 0.4.9.18 on FreeBSD"). Versions come from descriptors and
// consensuses, so every parser takes hostile input.
//
// Pure code without state; logs only. Reentrant; any thread.
#pragma once

#include <cstdint>
#include <ctime>

struct smartlist_t;

// The release status of a version.
enum vek_version_status_t : int32_t {
  VER_PRE = 0,      // "pre"
  VER_RC = 1,       // "rc"
  VER_RELEASE = 2,  // anything else
};

// A parsed version. Numbers are 0..2147483647; the revision may be
// negative and is clamped to 32 bits.
struct vek_version_t {
  int32_t major;
  int32_t minor;
  int32_t micro;
  vek_version_status_t status;
  int32_t patchlevel;
  char status_tag[32];  // free text after the numbers, NUL-terminated
  int32_t revision;     // from a "(rN)" suffix
  int32_t git_digest_len;  // 0..20
  char git_digest[20];     // from a "(git-HEX)" suffix
};

// Where our version stands against a recommended list.
enum version_status_t : int {
  VS_RECOMMENDED = 0,      // listed
  VS_OLD = 1,              // older than everything listed
  VS_NEW = 2,              // newer than everything listed
  VS_NEW_IN_SERIES = 3,    // newest of our series; newer series exist
  VS_UNRECOMMENDED = 4,    // anything else
  VS_EMPTY = 5,            // the list is empty
};

// Parses TEXT (an optional "Vek " prefix in any case, then the version)
// into *OUT: 0, or -1 when it is not a version.
int vek_version_parse(const char *text, vek_version_t *out);

// Orders A and B: negative, 0 or positive. Numbers compare numerically,
// then the status tags with strcmp (the empty tag first), the revisions,
// and the git digests (a shorter one first, then memcmp).
int vek_version_compare(const vek_version_t *a, const vek_version_t *b);

// Whether A and B share major, minor and micro.
int vek_version_same_series(const vek_version_t *a, const vek_version_t *b);

// Classifies OUR_VERSION (which must parse: fatal otherwise) against
// VERSION_LIST, versions separated by commas, each with an optional "Vek "
// prefix; items that do not parse are ignored.
version_status_t vek_version_is_obsolete(const char *our_version,
                                         const char *version_list);

// Sorts the version strings of VERSIONS (owned by the list) in place:
// parsed versions in order, then the others in strcmp order. With
// REMOVE_DUPLICATES, an element equal to its predecessor is removed and
// freed.
void sort_version_list(smartlist_t *versions, int remove_duplicates);

// Reads the version of PLATFORM ("Vek VERSION [(r..)|(git-..)] ...") into
// *OUT: 1 parsed, 0 the line is not of this program (no "Vek " prefix,
// case counts), -1 malformed. STRICT also refuses negative numbers.
int vek_version_parse_platform(const char *platform, vek_version_t *out,
                               int strict);

// Whether the version of PLATFORM is at least CUTOFF. A platform of
// another program or one that does not parse counts as new enough; an
// unparsable CUTOFF is a bug (logged) and gives 0.
int vek_version_as_new_as(const char *platform, const char *cutoff);

// The release date of this build at 00:00:00 UTC; 0 (after a bug report)
// if its text does not parse.
time_t vek_get_approx_release_date(void);
