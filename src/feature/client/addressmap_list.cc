// Listing the mappings, and removing them in bulk: by expiry (the
// configuration, transient ones, expired ones) and by tracked exit.
#include <cstring>
#include <string>

#include "app/config/or_options_st.h"
#include "core/or/circuit/circuituse.h"
#include "feature/client/addressmap.h"
#include "feature/client/addressmap_internal.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "lib/encoding/time_fmt.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"

namespace {

// Removes every entry for which DROP (key, entry) is true.
template <typename Drop>
void remove_entries_if(Drop drop) {
  addressmap_table_t &table = addressmap_table();
  for (auto it = table.begin(); it != table.end();) {
    // Erasing invalidates the iterator, so the walk goes on from the one addressmap_erase returns.
    // Going through that function also keeps the reverse table in step.
    if (drop(it->first, it->second))
      it = addressmap_erase(it);
    else
      ++it;
  }
}

std::string listing_line(const std::string &key,
                         const addressmap_entry_t &ent, bool want_expiry) {
  // Dereferences the target, so callers must have checked that the entry has one. A wildcard entry
  // from example.com to example.org reads "*.example.com *.example.org".
  std::string line = (ent.wildcard_key ? "*." : "") + key + " " +
                     (ent.wildcard_target ? "*." : "") + *ent.target;
  if (!want_expiry)
    return line;
  // Expiries 0 to 2 are markers rather than clock times, so they are listed as NEVER, like the
  // maximum.
  if (ent.expires < 3 || ent.expires == ADDRESSMAP_TIME_MAX)
    return line + " NEVER";
  char when[ISO_TIME_LEN + 1];
  format_iso_time(when, ent.expires);
  return line + " \"" + when + "\"";
}

// The relay a tracked "<name>.<relay>.exit" target goes through, or null.
const node_t *tracked_exit_node(const std::string &target) {
  std::string rest = target.substr(0, target.size() - strlen(".exit"));
  const size_t dot = rest.rfind('.');
  if (dot != std::string::npos)
    rest = rest.substr(dot + 1);
  return node_get_by_nickname(rest.c_str(), NNF_NO_WARN_UNNAMED);
}

}  // namespace

// Both bounds are inclusive. A null list turns the call from listing into removal, and want_expiry
// is then ignored.
void addressmap_get_mappings(smartlist_t *list, time_t min_expires,
                             time_t max_expires, int want_expiry) {
  if (!list) {
    // Removal does not look at the target, so entries that only count failures go too, whereas the
    // listing below skips them.
    remove_entries_if([&](const std::string &, const addressmap_entry_t &e) {
      return e.expires >= min_expires && e.expires <= max_expires;
    });
    return;
  }
  for (const auto &[key, ent] : addressmap_table()) {
    if (ent.target && ent.expires >= min_expires && ent.expires <= max_expires)
      smartlist_add_strdup(list,
                           listing_line(key, ent, want_expiry != 0).c_str());
  }
}

void addressmap_clear_configured(void) {
  // Configured mappings are those with expiry 0, so the range holds that single value.
  addressmap_get_mappings(nullptr, 0, 0, 0);
}

void addressmap_clear_transient(void) {
  // Starting at 2 spares the entries with expiry 0 or 1 and takes all the rest, including those
  // that would never time out.
  addressmap_get_mappings(nullptr, 2, ADDRESSMAP_TIME_MAX, 0);
}

// The lower bound of 2 keeps the markers 0 and 1 from being taken for times long past.
void addressmap_clean(time_t now) { addressmap_get_mappings(nullptr, 2, now, 0); }

void clear_trackexithost_mappings(const char *exitname) {
  // Built by appending: g++ 12 warns falsely at -O3 on "." + a temporary.
  std::string suffix(1, '.');
  suffix += addressmap_lower(exitname);
  suffix += ".exit";
  // The leading dot in the suffix makes the whole relay label match: clearing relay leaves a
  // target ending in .myrelay.exit alone. The source test spares .exit mappings that came from
  // elsewhere.
  remove_entries_if([&](const std::string &, const addressmap_entry_t &e) {
    return e.source == ADDRMAPSRC_TRACKEXIT && e.target &&
           strcasecmpend(e.target->c_str(), suffix.c_str()) == 0;
  });
}

void addressmap_clear_excluded_trackexithosts(const or_options_t *options) {
  const routerset_t *allow = options->ExitNodes;
  const routerset_t *exclude = options->ExcludeExitNodes_;
  // With neither set restricting exits the pass ends here, so the tracked-host test below runs
  // only when at least one of them is non-empty.
  if (routerset_is_empty(allow) && routerset_is_empty(exclude))
    return;
  remove_entries_if([&](const std::string &key, const addressmap_entry_t &e) {
    if (e.source != ADDRMAPSRC_TRACKEXIT || !e.target ||
        strcasecmpend(e.target->c_str(), ".exit") != 0)
      return false;
    const node_t *node = tracked_exit_node(*e.target);
    // A mapping goes if its relay is no longer known, is outside a non-empty ExitNodes, is
    // excluded, or if its host is no longer tracked. The null test must come first, as the later
    // ones use the node. An empty ExitNodes allows every relay.
    return !node ||
           (!routerset_is_empty(allow) &&
            !routerset_contains_node(allow, node)) ||
           routerset_contains_node(exclude, node) ||
           !hostname_in_track_host_exits(options, key.c_str());
  });
}
