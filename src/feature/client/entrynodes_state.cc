// The "Guard" lines of the state file, one per persistent guard: a list of
// key=value items. Items this build does not know are kept verbatim and
// written back, so that a state written by a later build keeps them.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/or_state_st.h"
#include "app/config/statefile.h"
#include "feature/client/circpathbias.h"
#include "feature/client/entrynodes.h"
#include "feature/client/entrynodes_internal.h"
#include "feature/nodelist/nickname.h"
#include "feature/nodelist/nodelist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/parse_int.h"
#include "lib/wallclock/approx_time.h"

namespace {

// The recognised keys, in the order they are written.
enum guard_key_t : size_t {
  // The values index key_names and the arrays of parsed_items_t, so a new key goes at the same
  // place here and in key_names. N_KEYS must stay last, since it is the size of those arrays.
  K_IN, K_RSA_ID, K_BRIDGE_ADDR, K_NICKNAME, K_SAMPLED_ON, K_SAMPLED_IDX,
  K_SAMPLED_BY, K_UNLISTED_SINCE, K_LISTED, K_CONFIRMED_ON, K_CONFIRMED_IDX,
  K_PB_USE_ATTEMPTS, K_PB_USE_SUCCESSES, K_PB_CIRC_ATTEMPTS,
  K_PB_CIRC_SUCCESSES, K_PB_SUCCESSFUL_CIRCUITS_CLOSED,
  K_PB_COLLAPSED_CIRCUITS, K_PB_UNUSABLE_CIRCUITS, K_PB_TIMEOUTS, N_KEYS,
};
// Each name must stand at the index of its enumerator. Too few names would still compile and leave
// empty ones at the end. The entries are string literals, so the log calls that pass data() as a C
// string get a terminated one.
constexpr std::array<std::string_view, N_KEYS> key_names = {
    "in",           "rsa_id",
    "bridge_addr",  "nickname",
    "sampled_on",   "sampled_idx",
    "sampled_by",   "unlisted_since",
    "listed",       "confirmed_on",
    "confirmed_idx", "pb_use_attempts",
    "pb_use_successes", "pb_circ_attempts",
    "pb_circ_successes", "pb_successful_circuits_closed",
    "pb_collapsed_circuits", "pb_unusable_circuits",
    "pb_timeouts",
};

// The path-bias counters with their keys, in the order written.
struct pb_field_t {
  guard_key_t key;
  // A pointer to member, so that one table serves both parse_pathbias, which stores through it,
  // and entry_guard_encode_for_state, which reads through it.
  double guard_pathbias_t::*counter;
};
constexpr std::array<pb_field_t, 8> pb_fields = {{
    {K_PB_USE_ATTEMPTS, &guard_pathbias_t::use_attempts},
    {K_PB_USE_SUCCESSES, &guard_pathbias_t::use_successes},
    {K_PB_CIRC_ATTEMPTS, &guard_pathbias_t::circ_attempts},
    {K_PB_CIRC_SUCCESSES, &guard_pathbias_t::circ_successes},
    {K_PB_SUCCESSFUL_CIRCUITS_CLOSED,
     &guard_pathbias_t::successful_circuits_closed},
    {K_PB_COLLAPSED_CIRCUITS, &guard_pathbias_t::collapsed_circuits},
    {K_PB_UNUSABLE_CIRCUITS, &guard_pathbias_t::unusable_circuits},
    {K_PB_TIMEOUTS, &guard_pathbias_t::timeouts},
}};

// Counters below this are left out of the line. It is the smallest step the six decimals of %f can
// show, so 0.000001 is still written and a zero counter is not.
constexpr double PB_WRITE_MIN = 1e-6;

// Exact, case-sensitive match. The result is the guard_key_t value of KEY; nullopt makes
// split_items treat the item as an extra.
std::optional<size_t> key_index(std::string_view key) {
  for (size_t i = 0; i < key_names.size(); ++i)
    if (key_names[i] == key)
      return i;
  return std::nullopt;
}

// One item kept as it stood, with its place among the line's items.
struct kept_item_t {
  // Counted over the non-empty items of the line, recognised ones included, so that both kinds can
  // be sorted against each other.
  size_t position;
  std::string text;
};

// An unset value means the key was absent, whereas "key=" gives an empty string that counts as
// present. A position has meaning only where the value is set, as it is 0 otherwise.
struct parsed_items_t {
  std::array<std::optional<std::string>, N_KEYS> values;
  std::array<size_t, N_KEYS> positions = {};
  // Unknown keys, items without '=' and repeats of a recognised key, in line order.
  std::vector<kept_item_t> extras;
};

// The first value of a recognised key wins and a repeat becomes an extra. For "in=default foo=1
// in=x", K_IN gets "default" at position 0, and the extras are foo=1 at 1 and in=x at 2.
parsed_items_t split_items(std::string_view line) {
  parsed_items_t out;
  size_t position = 0;
  while (!line.empty()) {
    const size_t space = line.find(' ');
    const std::string_view piece = line.substr(0, space);
    // Without a further space the line must become empty: npos + 1 wraps to 0, so substr would
    // return the same text again and the loop would not end.
    line = space == std::string_view::npos ? std::string_view{}
                                           : line.substr(space + 1);
    // Runs of spaces give empty pieces, which are dropped without using up a position.
    if (piece.empty())
      continue;
    const size_t eq = piece.find('=');
    const std::optional<size_t> idx =
        eq == std::string_view::npos ? std::nullopt
                                     : key_index(piece.substr(0, eq));
    if (idx && !out.values[*idx]) {
      // Only the first '=' separates, so a value may itself contain '='.
      out.values[*idx] = std::string(piece.substr(eq + 1));
      out.positions[*idx] = position++;
    } else {
      out.extras.push_back({position++, std::string(piece)});
    }
  }
  return out;
}

// The time of item KEY: 0 when absent, -1 (logged) when unparseable.
time_t parse_time_item(const parsed_items_t &items, guard_key_t key) {
  const std::optional<std::string> &value = items.values[key];
  if (!value)
    return 0;
  time_t t = 0;
  if (parse_iso_time_nospace(value->c_str(), &t) < 0) {
    log_warn(LD_CIRC, "Unable to parse %s %s from guard",
             key_names[key].data(), escaped(value->c_str()));
    return -1;
  }
  return t;
}

// The range 0 to INT_MAX makes the narrowing to int lossless. A value the parser rejects gives
// nullopt.
std::optional<int> parse_index(const std::string &value) {
  int ok = 0;
  const long n = vek_parse_long(value.c_str(), 10, 0, INT_MAX, &ok, nullptr);
  return ok ? std::optional<int>(int(n)) : std::nullopt;
}

// confirmed_idx starts at -1, the mark of an unconfirmed guard, which the encoder and the status
// report test by its sign. An unusable or missing sampled_idx becomes the absolute maximum sample
// size, so that a guard of unknown place does not take a low index.
void parse_indexes(const parsed_items_t &items, entry_guard_t *guard) {
  guard->confirmed_idx = -1;
  if (const auto &value = items.values[K_CONFIRMED_IDX]) {
    if (std::optional<int> idx = parse_index(*value))
      guard->confirmed_idx = *idx;
    else
      log_warn(LD_GUARD, "Guard has invalid confirmed_idx %s",
               escaped(value->c_str()));
  }
  if (const auto &value = items.values[K_SAMPLED_IDX]) {
    if (std::optional<int> idx = parse_index(*value)) {
      guard->sampled_idx = *idx;
    } else {
      log_warn(LD_GUARD, "Guard has invalid sampled_idx %s",
               escaped(value->c_str()));
      guard->sampled_idx = get_max_sample_size_absolute();
    }
  } else if (items.values[K_CONFIRMED_IDX]) {
    // A line with only a confirmed_idx lets the confirmed order stand in for the sampled one:
    // confirmed_idx=2 gives sampled_idx 2.
    guard->sampled_idx = guard->confirmed_idx;
  } else {
    log_info(LD_GUARD,
             "The state file seems to be into a status that could yield to "
             "weird entry node selection: we're missing both a sampled_idx "
             "and a confirmed_idx.");
    guard->sampled_idx = get_max_sample_size_absolute();
  }
}

// A counter that is absent or outside 0 to 1e9 leaves its field as entry_guard_new set it, and
// parsing goes on, so a bad counter does not cost the guard. The + 3 in the log call skips the
// "pb_" that the format already prints.
void parse_pathbias(const parsed_items_t &items, entry_guard_t *guard) {
  for (const pb_field_t &field : pb_fields) {
    const std::optional<std::string> &value = items.values[field.key];
    if (!value)
      continue;
    int ok = 0;
    const double v = vek_parse_double(value->c_str(), 0, 1e9, &ok, nullptr);
    if (ok)
      guard->pb.*field.counter = v;
    else
      log_warn(LD_CIRC, "Guard has invalid pb_%s %s",
               key_names[field.key].data() + 3, value->c_str());
  }
}

// Disables GUARD when its stored counts already fail the extreme rates and
// such guards are dropped.
void apply_pathbias_limits(entry_guard_t *guard) {
  // Needs the counters loaded by parse_pathbias. pb_disabled has no key of its own in the line, so
  // it is derived here again from the stored counts.
  const or_options_t *options = get_options();
  if (!pathbias_get_dropguards(options))
    return;
  guard_pathbias_t &pb = guard->pb;
  // The test against 1e-9 keeps a zero count out of the division, so a guard without attempts is
  // not judged. With 20 attempts and 3 successes the ratio is 0.15: an extreme rate of 0.2
  // disables the guard, one of 0.1 does not. An equal ratio passes.
  if (pb.use_attempts > 1e-9) {
    const double successes = pathbias_get_use_success_count(guard);
    if (successes / pb.use_attempts < pathbias_get_extreme_use_rate(options)) {
      pb.pb_disabled = 1;
      log_info(LD_GENERAL, "Path use bias is too high (%f/%f); disabling node %s",
               successes, pb.use_attempts, guard->nickname);
    }
  }
  // The same test on the circuit counts, made independently, so failing either rate is enough to
  // disable the guard.
  if (pb.circ_attempts > 1e-9) {
    const double successes = pathbias_get_close_success_count(guard);
    if (successes / pb.circ_attempts < pathbias_get_extreme_rate(options)) {
      pb.pb_disabled = 1;
      log_info(LD_GENERAL, "Path bias is too high (%f/%f); disabling node %s",
               pb.circ_successes, pb.circ_attempts, guard->nickname);
    }
  }
}

// Uses single spaces, the separator split_items cuts at.
std::string join(const std::vector<std::string> &parts) {
  std::string out;
  for (const std::string &part : parts) {
    if (!out.empty())
      out += ' ';
    out += part;
  }
  return out;
}

// The match includes the '=', so "listed" matches neither "listed_by=x" nor a bare "listed".
bool has_item_with_key(const std::vector<kept_item_t> &items,
                       std::string_view key) {
  for (const kept_item_t &item : items)
    if (item.text.size() > key.size() &&
        item.text.compare(0, key.size(), key) == 0 &&
        item.text[key.size()] == '=')
      return true;
  return false;
}

// The items to keep verbatim, in the order they stood. A recognised key
// whose first value the writer leaves out (unusable, or not applying) but
// which appears again among the kept items is kept too: otherwise the next
// start would read the repeated item as the value and the item would be
// lost.
std::vector<std::string> kept_items(const parsed_items_t &items,
                                    const entry_guard_t *guard) {
  // Encoding the guard and splitting the result shows which keys the writer leaves out, so the
  // rules for that live in the encoder alone. The caller sets extra_fields only after this
  // returns, so no kept item can be mistaken here for a written value.
  const parsed_items_t written =
      split_items(entry_guard_encode_for_state(guard, guard->sampled_idx));
  std::vector<kept_item_t> kept = items.extras;
  // Take "pb_timeouts=abc pb_timeouts=5": abc is rejected, so the writer omits the counter while
  // it is zero, and the second item is an extra. Both are kept, abc first, and the next start
  // reads them the same way. Without a repeat, an unwritten first value is dropped.
  for (size_t key = 0; key < N_KEYS; ++key)
    if (items.values[key] && !written.values[key] &&
        has_item_with_key(items.extras, key_names[key]))
      kept.push_back({items.positions[key], std::string(key_names[key]) + "=" +
                                                *items.values[key]});
  // Puts the first values added above back in front of their repeats. Positions are unique, so the
  // order does not depend on the sort being stable.
  std::sort(kept.begin(), kept.end(),
            [](const kept_item_t &a, const kept_item_t &b) {
              return a.position < b.position;
            });
  std::vector<std::string> out;
  for (kept_item_t &item : kept)
    out.push_back(std::move(item.text));
  return out;
}

std::string iso_nospace(time_t t) {
  char buf[ISO_TIME_LEN + 1];
  format_iso_time_nospace(buf, t);
  return buf;
}

}  // namespace

// Returns a guard that the caller owns, or null after a warning when "in" or "rsa_id" is missing
// or the ID is malformed. Other bad items do not fail the line. The required items are checked
// before entry_guard_new, so the early returns have no guard to free.
entry_guard_t *entry_guard_parse_from_state(const char *value) {
  const parsed_items_t items = split_items(value);
  if (!items.values[K_IN]) {
    log_warn(LD_CIRC, "Guard missing 'in' field");
    return nullptr;
  }
  const std::optional<std::string> &rsa_id = items.values[K_RSA_ID];
  if (!rsa_id) {
    log_warn(LD_CIRC, "Guard missing RSA ID field");
    return nullptr;
  }
  char identity[DIGEST_LEN];
  // An ID of the wrong length is refused before decoding, and the decoder must then deliver all
  // DIGEST_LEN bytes.
  if (rsa_id->size() != HEX_DIGEST_LEN ||
      base16_decode(identity, sizeof(identity), rsa_id->data(),
                    rsa_id->size()) != DIGEST_LEN) {
    log_warn(LD_CIRC, "Unable to decode guard identity %s",
             escaped(rsa_id->c_str()));
    return nullptr;
  }
  entry_guard_t *guard = entry_guard_new();
  guard->selection_name = *items.values[K_IN];
  std::memcpy(guard->identity, identity, DIGEST_LEN);
  guard->is_persistent = true;
  // snprintf cuts a name too long for the field and still terminates it. Without a nickname, '$'
  // and the hex ID become the name.
  if (const auto &nickname = items.values[K_NICKNAME])
    std::snprintf(guard->nickname, sizeof(guard->nickname), "%s",
                  nickname->c_str());
  else
    std::snprintf(guard->nickname, sizeof(guard->nickname), "$%s",
                  rsa_id->c_str());
  // An address that does not parse leaves bridge_addr unset and the guard is still accepted.
  if (const auto &addr = items.values[K_BRIDGE_ADDR]) {
    vek_addr_port_t ap{};
    if (vek_addr_port_parse(LOG_INFO, addr->c_str(), &ap.addr, &ap.port, -1) ==
        0)
      guard->bridge_addr = std::make_unique<vek_addr_port_t>(ap);
  }
  // An absent time comes back as 0 and a bad one as -1, and the > 0 tests below treat both alike:
  // sampled_on becomes the present time, the other two become 0 for "not set".
  const time_t sampled_on = parse_time_item(items, K_SAMPLED_ON);
  const time_t unlisted_since = parse_time_item(items, K_UNLISTED_SINCE);
  const time_t confirmed_on = parse_time_item(items, K_CONFIRMED_ON);
  guard->sampled_on = sampled_on > 0 ? sampled_on : approx_time();
  guard->unlisted_since_date = unlisted_since > 0 ? unlisted_since : 0;
  guard->confirmed_on = confirmed_on > 0 ? confirmed_on : 0;
  guard->sampled_by = items.values[K_SAMPLED_BY];
  // Anything but exactly "0" counts as listed, even an empty value; a missing item counts as not
  // listed.
  guard->listed = items.values[K_LISTED] && *items.values[K_LISTED] != "0";
  parse_indexes(items, guard);
  // Reachability is not stored in the line, so it starts out undecided.
  guard->reachability = REACH_MAYBE;
  parse_pathbias(items, guard);
  apply_pathbias_limits(guard);
  // This comes last because kept_items encodes the guard as it now stands to see which items would
  // be left out.
  guard->extra_fields = join(kept_items(items, guard));
  return guard;
}

// Writes the recognised items in the order of key_names, then the kept ones. SAMPLED_IDX is a
// parameter because entry_guards_update_state renumbers the guards as it writes. Omitted items are
// those that do not apply; the parser gives them their defaults.
std::string entry_guard_encode_for_state(const entry_guard_t *guard,
                                         int sampled_idx) {
  std::vector<std::string> items;
  auto add = [&items](guard_key_t key, const std::string &value) {
    items.push_back(std::string(key_names[key]) + "=" + value);
  };
  add(K_IN, guard->selection_name);
  char hexid[HEX_DIGEST_LEN + 1];
  base16_encode(hexid, sizeof(hexid), guard->identity, DIGEST_LEN);
  add(K_RSA_ID, hexid);
  if (guard->bridge_addr)
    add(K_BRIDGE_ADDR,
        fmt_addrport(&guard->bridge_addr->addr, guard->bridge_addr->port));
  if (guard->nickname[0] && is_legal_nickname(guard->nickname))
    add(K_NICKNAME, guard->nickname);
  add(K_SAMPLED_ON, iso_nospace(guard->sampled_on));
  add(K_SAMPLED_IDX, std::to_string(sampled_idx));
  if (guard->sampled_by)
    add(K_SAMPLED_BY, *guard->sampled_by);
  if (guard->unlisted_since_date > 0)
    add(K_UNLISTED_SINCE, iso_nospace(guard->unlisted_since_date));
  add(K_LISTED, guard->listed ? "1" : "0");
  // The date and the index go together: a guard with index -1 writes neither.
  if (guard->confirmed_idx >= 0) {
    add(K_CONFIRMED_ON, iso_nospace(guard->confirmed_on));
    add(K_CONFIRMED_IDX, std::to_string(guard->confirmed_idx));
  }
  for (const pb_field_t &field : pb_fields) {
    // The two success counts come from the helpers that apply_pathbias_limits also uses, not from
    // the raw fields; the other counters are written as stored.
    double v = guard->pb.*field.counter;
    if (field.key == K_PB_USE_SUCCESSES)
      v = pathbias_get_use_success_count(guard);
    else if (field.key == K_PB_SUCCESSFUL_CIRCUITS_CLOSED)
      v = pathbias_get_close_success_count(guard);
    if (v < PB_WRITE_MIN)
      continue;
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%f", v);
    add(field.key, buf);
  }
  // The kept items are already joined, so they go in as one part. Adding an empty string would
  // leave a trailing space.
  if (!guard->extra_fields.empty())
    items.push_back(guard->extra_fields);
  return join(items);
}

// With SET false the lines are only checked and the parsed guards freed again. With SET true the
// old selections are dropped first, and good guards join the selection they name. A bad line is
// skipped: the others still load, although the result is then -1.
int entry_guards_parse_state(or_state_t *state, int set, char **msg) {
  if (set)
    guard_contexts_free_all();
  bool bad = false;
  for (const config_line_t *line = state->Guard; line; line = line->next) {
    entry_guard_t *guard = entry_guard_parse_from_state(line->value);
    if (!guard) {
      bad = true;
      continue;
    }
    // Such a guard makes the result an error, as an unreadable line does, but only this guard is
    // dropped.
    if (guard->selection_name == "legacy") {
      bad = true;
      entry_guard_free_(guard);
      continue;
    }
    if (!set) {
      entry_guard_free_(guard);
      continue;
    }
    guard_selection_t *gs = get_guard_selection_by_name(
        guard->selection_name.c_str(), GS_TYPE_INFER, true);
    guard->in_selection = gs;
    smartlist_add(gs->sampled_guards, guard);
    // Keeps the counter above the indexes loaded so far, whatever the order of the lines: starting
    // from 0, indexes 4, 7 and 2 leave it at 8.
    if (gs->sample_counter <= guard->sampled_idx)
      gs->sample_counter = guard->sampled_idx + 1;
  }
  // Done after the loop, since sorting and updating need the full sample of each selection.
  if (set && get_guard_context_list()) {
    for (guard_selection_t *gs :
         smartlist_items<guard_selection_t>(get_guard_context_list())) {
      sort_guards_by_sampled_idx(gs->sampled_guards);
      entry_guards_update_all(gs);
    }
  }
  // A message already set by the caller is left alone. The one set here is allocated, and the
  // caller frees it.
  if (bad && msg && !*msg)
    *msg = vek_strdup("parsing error");
  return bad ? -1 : 0;
}

// Rebuilds state->Guard from the guards in memory. While there is no list of selections, the old
// lines stay as they are.
void entry_guards_update_state(or_state_t *state) {
  const smartlist_t *contexts = get_guard_context_list();
  if (!contexts)
    return;
  config_line_t *lines = nullptr;
  for (const guard_selection_t *gs :
       smartlist_items<const guard_selection_t>(contexts)) {
    // Restarts for each selection and counts only persistent guards, which closes gaps: persistent
    // guards with indexes 2, 5 and 9, listed in that order, are written as 0, 1 and 2. The guards
    // in memory keep their own sampled_idx.
    int idx = 0;
    for (const entry_guard_t *guard :
         smartlist_items<const entry_guard_t>(gs->sampled_guards)) {
      if (!guard->is_persistent)
        continue;
      config_line_append(&lines, "Guard",
                         entry_guard_encode_for_state(guard, idx++).c_str());
    }
  }
  config_free_lines(state->Guard);
  state->Guard = lines;
  // With AvoidDiskWrites the lines are still replaced in memory, but the state is not marked dirty
  // here.
  if (!get_options()->AvoidDiskWrites)
    or_state_mark_dirty(state, 0);
}

// Gives one line per sampled guard: name, status and, where one applies, a time. Any other
// question returns 0 with *ANSWER untouched.
int getinfo_helper_entry_guards(control_connection_t *conn,
                                const char *question, char **answer,
                                const char **errmsg) {
  (void)conn;
  (void)errmsg;
  if (std::strcmp(question, "entry-guards") &&
      std::strcmp(question, "helper-nodes"))
    return 0;
  std::string out;
  const guard_selection_t *gs = get_guard_selection_info();
  for (const entry_guard_t *guard :
       smartlist_items<const entry_guard_t>(gs->sampled_guards)) {
    const char *status = nullptr;
    time_t when = 0;
    // The order of the tests matters: an unconfirmed guard is "never-connected" even when it is
    // also unlisted. Only a listed guard that is filtered can be up or down, and anything but
    // REACH_NO counts as up, REACH_MAYBE included.
    if (guard->confirmed_idx < 0) {
      status = "never-connected";
    } else if (!guard->listed) {
      status = "unusable";
      when = guard->unlisted_since_date;
    } else if (guard->filtered) {
      status = guard->reachability == REACH_NO ? "down" : "up";
      if (guard->reachability == REACH_NO)
        when = guard->first_failure_at;
    } else {
      status = "unusable";
    }
    char name[MAX_VERBOSE_NICKNAME_LEN + 1];
    if (const node_t *node = entry_guard_find_node(guard)) {
      node_get_verbose_nickname(node, name);
    } else {
      // Without a known node the name is '$' and the hex ID, which starts at name + 1.
      name[0] = '$';
      base16_encode(name + 1, HEX_DIGEST_LEN + 1, guard->identity, DIGEST_LEN);
    }
    out += name;
    out += ' ';
    out += status;
    if (when) {
      char t[ISO_TIME_LEN + 1];
      format_iso_time(t, when);
      out += ' ';
      out += t;
    }
    out += '\n';
  }
  *answer = vek_strdup(out.c_str());
  return 0;
}
