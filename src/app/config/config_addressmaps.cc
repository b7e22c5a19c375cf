// The configured address mappings: "MapAddress <from> <to>" lines, and the
// same checks for mappings the controller asks for.
#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_words.h"
#include "feature/client/addressmap.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// The dot is part of the match, so "*.example.com" counts as a wildcard while a bare "*" or
// "*example.com" does not.
bool is_wildcard(const char *s) { return !strncmp(s, "*.", 2); }

// Checks FROM -> TO and registers it; null on success, else why not.
const char *register_checked(const char *from, const char *to,
                             time_t expires,
                             addressmap_entry_source_t source) {
  // A bare "*" would slip past is_wildcard and be taken for an ordinary address, so it is turned
  // away first.
  if (!strcmp(to, "*") || !strcmp(from, "*"))
    return "can't remap from or to *";
  const bool from_wildcard = is_wildcard(from);
  const bool to_wildcard = is_wildcard(to);
  // Only the prefix goes: "*.example.com" is registered as "example.com", and from_wildcard
  // carries the rest of the meaning.
  if (from_wildcard)
    from += 2;
  if (to_wildcard) {
    if (!from_wildcard)
      return "can only use wildcard (i.e. '*.') if 'from' address uses "
             "wildcard also";
    to += 2;
  }
  // Runs after the prefix is cut, so the destination is judged by its real name and not by "*.".
  if (address_is_invalid_destination(to, 1))
    return "destination is invalid";
  // TO points into the caller's buffer, perhaps two bytes in, so a fresh copy is handed over
  // instead.
  addressmap_register(from, vek_strdup(to), expires, source, from_wildcard,
                      to_wildcard, 0);
  return nullptr;
}

}  // namespace

void config_register_addressmaps(const or_options_t *options) {
  // Dropping the configured mappings first makes each call replace the old set. A bad line is then
  // skipped with a warning and the others still take effect.
  addressmap_clear_configured();
  for (const config_line_t *line = options->MapAddress; line;
       line = line->next) {
    const auto fields = split_blank_fields(line->value);
    const std::vector<std::string> words(fields.begin(), fields.end());
    if (words.size() < 2) {
      log_warn(LD_CONFIG, "MapAddress '%s' has too few arguments. Ignoring.",
               line->value);
      continue;
    }
    // A leading dot could mean a host or a whole domain. "*.example.com" passes, as its first
    // character is the star.
    if (words[0][0] == '.' || words[1][0] == '.') {
      log_warn(LD_CONFIG,
               "MapAddress '%s' is ambiguous - address starts with a'.'. "
               "Ignoring.",
               line->value);
      continue;
    }
    const char *why = register_checked(words[0].c_str(), words[1].c_str(), 0,
                                       ADDRMAPSRC_CONFIG);
    if (why) {
      log_warn(LD_CONFIG, "MapAddress '%s' failed: %s. Ignoring.",
               line->value, why);
    } else if (words.size() > 2) {
      // The mapping is already registered by now from the first two words.
      log_warn(LD_CONFIG, "Ignoring extra arguments to MapAddress.");
    }
  }
}

int addressmap_register_auto(const char *from, const char *to,
                             time_t expires,
                             addressmap_entry_source_t addrmap_source,
                             const char **msg) {
  // Nothing is logged here. The reason is a string literal, so the caller must not free it, and
  // *msg stays untouched on success.
  const char *why = register_checked(from, to, expires, addrmap_source);
  if (why) {
    if (msg)
      *msg = why;
    return -1;
  }
  return 0;
}
