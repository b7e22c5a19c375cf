// The consensus diff generator's steps that callers and tests use on
// their own: the router-entry identities it synchronises on, and the
// changed-line marking. Pure; any thread.
#pragma once

#include <vector>

#include "feature/dircommon/consdiff_lines.h"

// True for a router entry line ("r " nickname identity ...).
bool consdiff_is_router_line(std::string_view line);
// The identity of a router entry line: the run of base64 characters after
// the nickname ("" when there is none).
std::string_view consdiff_router_id(std::string_view line);
// Compares two identities by the values of their base64 digits ("A" < "Z"
// < "a" < "z" < "0" < "9" < "+" < "/"); a prefix sorts first. <0, 0, >0.
int consdiff_router_id_cmp(std::string_view a, std::string_view b);

// Marks, in *CHANGED_BASE and *CHANGED_TARGET (indexed by line of the
// whole documents), the lines of BASE and TARGET (slices starting at
// BASE_AT and TARGET_AT) that a shortest edit of one into the other
// deletes or adds.
void consdiff_mark_changes(consdiff_slice_t base, size_t base_at,
                           consdiff_slice_t target, size_t target_at,
                           std::vector<bool> *changed_base,
                           std::vector<bool> *changed_target);
