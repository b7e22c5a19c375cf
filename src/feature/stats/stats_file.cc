/*
 * Builds statistics text in memory and replaces whole files in the data directory's "stats"
 * subdirectory; stats_join_by_count formats its entries through stats_appendf.
 */
#include "feature/stats/stats_file.h"

#include <algorithm>
#include <cstdarg>

#include "app/config/datadir.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

void stats_appendf(std::string *out, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char *text = nullptr;
  const int n = vek_vasprintf(&text, format, ap);
  va_end(ap);
  // A formatting failure leaves OUT as it was.
  if (n >= 0)
    out->append(text, size_t(n));
  vek_free(text);
}

int stats_file_write(const char *fname, const std::string &text,
                     const char *descr) {
  if (check_or_create_data_subdir("stats") < 0)
    return -1;
  // Passed as a C string, so the text ends at its first NUL byte.
  return write_to_data_subdir("stats", fname, text.c_str(), descr) < 0 ? -2
                                                                        : 0;
}

std::string stats_join_by_count(std::vector<stats_count_t> counts) {
  // Counts a=2, b=5, c=2 come out as "b=5,a=2,c=2".
  std::sort(counts.begin(), counts.end(),
            [](const stats_count_t &a, const stats_count_t &b) {
              return a.count != b.count ? a.count > b.count : a.key < b.key;
            });
  std::string out;
  for (const stats_count_t &c : counts) {
    if (!out.empty())
      out += ',';
    stats_appendf(&out, "%s=%llu", c.key.c_str(),
                  (unsigned long long)c.count);
  }
  return out;
}
