/*
 * Chooses between the caller's string and a fixed text by the SafeLogging_ level. Level 0 hides
 * both kinds of strings, level 1 only those given to the non-client filters, and a higher level
 * hides neither. A missing string is tested for first, so it shows up as missing even when
 * everything is scrubbed.
 */
#include "app/config/safelogging.h"

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "lib/log/escape.h"

namespace {

// Values of SafeLogging_.
constexpr int SAFELOG_SCRUB_ALL = 0;
constexpr int SAFELOG_SCRUB_RELAY = 1;

constexpr const char *SCRUBBED = "[scrubbed]";
// What escaping gives for a missing string. escaped(nullptr) itself
// returns null (it frees its buffer), which a "%s" must never receive.
constexpr const char *ESCAPED_NULL = "(null)";

int safe_logging_level(const or_options_t *options) {
  return (options ? options : get_options())->SafeLogging_;
}

}  // namespace

const char *safe_str_client_opts(const or_options_t *options,
                                 const char *address) {
  if (!address)
    return "[null]";
  return safe_logging_level(options) == SAFELOG_SCRUB_ALL ? SCRUBBED : address;
}

const char *safe_str_opts(const or_options_t *options, const char *address) {
  if (!address)
    return "[null]";
  return safe_logging_level(options) <= SAFELOG_SCRUB_RELAY ? SCRUBBED
                                                            : address;
}

const char *escaped_safe_str_client(const char *address) {
  if (!address)
    return ESCAPED_NULL;
  // escaped runs only when the text is shown, so a scrubbed result leaves its shared buffer as it
  // was.
  return safe_logging_level(nullptr) == SAFELOG_SCRUB_ALL ? SCRUBBED
                                                          : escaped(address);
}

const char *escaped_safe_str(const char *address) {
  if (!address)
    return ESCAPED_NULL;
  return safe_logging_level(nullptr) <= SAFELOG_SCRUB_RELAY ? SCRUBBED
                                                            : escaped(address);
}
