// What the statistics writers share: formatted text appended to a string,
// the "stats" subdirectory's files, and the rounding of published counts.
// Main thread only (reads the options).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Statistics intervals last a day.
inline constexpr time_t STATS_INTERVAL = 24 * 60 * 60;

// Appends the printf-style text to *OUT.
void stats_appendf(std::string *out, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Replaces FNAME in the data directory's "stats" subdirectory with TEXT,
// creating the subdirectory when missing. 0; -1 when the subdirectory
// could not be created (nothing was written); -2 when writing failed
// (warned "Unable to write DESCR to disk!").
int stats_file_write(const char *fname, const std::string &text,
                     const char *descr);

// The comma-joined "KEY=COUNT" list of a published count table, sorted by
// count (largest first), ties by key in byte order.
struct stats_count_t {
  std::string key;
  uint64_t count;
};
std::string stats_join_by_count(std::vector<stats_count_t> counts);
