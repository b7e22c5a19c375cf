// Test helper: turns strings and lists of strings that the code under test
// hands over (allocated with vek_malloc) into std::string values, freeing
// the originals.
#pragma once

#include <string>
#include <vector>

struct smartlist_t;

// Takes a new string (frees it); "<null>" for NULL.
std::string take(char *s);
// Takes the new strings of sl and empties it (sl itself stays).
std::vector<std::string> take_items(smartlist_t *sl);
// Takes a list of new strings (frees it all); {"<null>"} for NULL.
std::vector<std::string> take_list(smartlist_t *sl);
