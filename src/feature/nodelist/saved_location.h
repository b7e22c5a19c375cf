// Where the text of a stored document lives.
#pragma once

#include <cstdint>

enum saved_location_t : uint8_t {
  SAVED_NOWHERE = 0,     // in memory only
  SAVED_IN_CACHE = 1,    // in the main cache file, body mapped from it
  SAVED_IN_JOURNAL = 2,  // in the journal file
};
