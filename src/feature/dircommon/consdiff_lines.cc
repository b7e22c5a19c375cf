/*
 * Cuts a text into line views and joins such views into a newly allocated text. The views are
 * valid only while the split text lives. Joining the lines of a successful split gives the same
 * bytes back.
 */
#include "feature/dircommon/consdiff_lines.h"

#include <cstring>

#include "lib/malloc/malloc.h"

bool consdiff_split_lines(std::string_view text, consdiff_lines_t *out,
                          size_t max_lines) {
  // On failure the lines found so far stay in the output.
  out->clear();
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    if (eol == std::string_view::npos || eol > CONSDIFF_MAX_LINE_LEN ||
        out->size() >= max_lines)
      return false;
    out->push_back(text.substr(0, eol));
    text.remove_prefix(eol + 1);
  }
  return true;
}

char *consdiff_join_lines(consdiff_slice_t lines, size_t *len_out) {
  size_t total = 0;
  for (std::string_view line : lines)
    total += line.size() + 1;
  char *out = static_cast<char *>(vek_malloc(total + 1));
  char *cp = out;
  for (std::string_view line : lines) {
    memcpy(cp, line.data(), line.size());
    cp += line.size();
    *cp++ = '\n';
  }
  *cp = '\0';
  if (len_out)
    *len_out = total;
  return out;
}
