// The guard-fraction file on an authority (GuardfractionFile): for each
// guard, the share of clients that used it as a guard, given to the
// vote's entries as "GuardFraction=". Main thread only.
#pragma once

#include <ctime>

struct smartlist_t;

// Reads FNAME and, with VOTE_ROUTERSTATUSES (vote_routerstatus_t
// entries, sorted here by identity), gives the listed guards their
// percentage. The number of guard lines parsed, or -1 (logged) for an
// unreadable file, an unknown version or a bad or old "written-at".
int dirserv_read_guardfraction_file(const char *fname,
                                    smartlist_t *vote_routerstatuses);
// As above, from the file's text GUARDFRACTION_FILE_STR judged at NOW.
int dirserv_read_guardfraction_file_from_str(
    const char *guardfraction_file_str, time_t now,
    smartlist_t *vote_routerstatuses);
