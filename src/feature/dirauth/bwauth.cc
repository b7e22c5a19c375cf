/*
 * Turns the text of a bandwidth file into measured values per relay and answers what bandwidth a
 * relay should be credited with. The reader takes the file time from the first line, then handles
 * each further line as a relay, a header or the separator. Good relay lines go into a cache keyed
 * by identity digest and, when a vote's entries are passed in, into those as well. Bandwidth
 * queries try the cache first and fall back to what the relay advertises. The cache and the count
 * of measured routers are shared without a lock, and the count changes only when
 * dirserv_count_measured_bws runs.
 */
#include "feature/dirauth/bwauth.h"

#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "feature/dirauth/dirauth_options.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/keyval.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/parse_int.h"
#include "lib/wallclock/approx_time.h"

namespace {

using identity_key = std::array<char, DIGEST_LEN>;

// The time is that of the file the value came from, not of its reading, so age is measured from
// the file's own time.
struct mbw_cache_entry_t {
  int64_t mbw_kb;
  time_t as_of;
};

std::map<identity_key, mbw_cache_entry_t> mbw_cache;
int measured_bw_count = 0;

// A measured value beyond what a vote can carry is the largest it can.
uint32_t saturated_kb(int64_t kb) {
  // A value of 5000000000 becomes 4294967295; a plain cast would wrap it to 705032704. KB must not
  // be negative, which the parser's lower bound of 0 ensures for values from a file.
  return kb > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(kb);
}

identity_key key_of(const char *identity) {
  identity_key k;
  // Identities are raw bytes that may hold zeros, so a fixed DIGEST_LEN bytes are copied and the
  // pointer must have that many.
  memcpy(k.data(), identity, DIGEST_LEN);
  return k;
}

// One good relay line of the file.
struct measured_bw_line_t {
  char node_id[DIGEST_LEN];
  int64_t bw_kb;
};

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr stops at the end of S, so a word shorter than the prefix compares unequal instead of
  // being overrun.
  return s.substr(0, prefix.size()) == prefix;
}

enum class word_result { kNext, kBad };

word_result parse_bw_word(std::string_view word, const char *quoted,
                          bool *have_bw, measured_bw_line_t *out) {
  if (*have_bw) {
    log_warn(LD_DIRSERV, "Double bw= in bandwidth file line: %s", quoted);
    return word_result::kBad;
  }
  // Skips the three characters of "bw=".
  const std::string value(word.substr(3));
  int ok = 0;
  // The upper bound of INT64_MAX is what makes the cast to a signed value lossless.
  out->bw_kb = int64_t(vek_parse_uint64(value.c_str(), 10, 0, INT64_MAX, &ok,
                                        nullptr));
  // Asking for a leading digit refuses a sign or blank that a number parser might otherwise
  // accept.
  if (!ok || value.empty() || !(value[0] >= '0' && value[0] <= '9')) {
    log_warn(LD_DIRSERV, "Invalid bandwidth in bandwidth file line: %s",
             quoted);
    return word_result::kBad;
  }
  *have_bw = true;
  return word_result::kNext;
}

word_result parse_node_id_word(std::string_view word, const char *quoted,
                               bool *have_id, measured_bw_line_t *out) {
  if (*have_id) {
    log_warn(LD_DIRSERV, "Double node_id= in bandwidth file line: %s",
             quoted);
    return word_result::kBad;
  }
  // Skips the eight characters of "node_id="; one "$" before the hex digits is optional.
  std::string_view hex = word.substr(8);
  if (starts_with(hex, "$"))
    hex.remove_prefix(1);
  if (hex.size() != 2 * DIGEST_LEN ||
      base16_decode(out->node_id, DIGEST_LEN, hex.data(), hex.size()) !=
          DIGEST_LEN) {
    log_warn(LD_DIRSERV, "Invalid node_id in bandwidth file line: %s",
             quoted);
    return word_result::kBad;
  }
  *have_id = true;
  return word_result::kNext;
}

// LINE (with its newline, when it had one) as a relay line: true for a
// good one, filled into *OUT. AFTER_HEADERS: the header section is over.
bool parse_relay_line(std::string_view line, bool after_headers,
                      measured_bw_line_t *out) {
  if (line.empty() || line == "\n") {
    log_warn(LD_DIRSERV, "Empty line in bandwidth file");
    return false;
  }
  const std::string whole(line);
  const char *quoted = escaped(whole.c_str());
  const bool had_newline = line.back() == '\n';
  if (had_newline)
    line.remove_suffix(1);
  smartlist_t *words = smartlist_new();
  const std::string body(line);
  smartlist_split_string(words, body.c_str(), nullptr, SPLIT_DROP_EMPTY, 0);
  bool good = false;
  if (smartlist_len(words) == 0) {
    log_warn(LD_DIRSERV, "Invalid line in bandwidth file: %s", quoted);
  } else if (!had_newline) {
    // Without its newline the line may have been cut short, and a "bw=10" could be the start of
    // "bw=1000", so even a line that looks whole is refused.
    log_warn(LD_DIRSERV, "Incomplete line in bandwidth file: %s", quoted);
  } else {
    bool have_bw = false, have_id = false, bad = false;
    for (const char *w : smartlist_items<const char>(words)) {
      const std::string_view word(w);
      // Such a line is dropped wherever the word stands, even after a good bw= and node_id=. Words
      // that match none of the three prefixes are passed over, so new keys don't break the parser.
      if (starts_with(word, "vote=0")) {
        log_debug(LD_DIRSERV,
                  "Ignoring bandwidth file line that contains vote=0: %s",
                  quoted);
        bad = true;
      } else if (starts_with(word, "bw=")) {
        bad = parse_bw_word(word, quoted, &have_bw, out) == word_result::kBad;
      } else if (starts_with(word, "node_id=")) {
        bad = parse_node_id_word(word, quoted, &have_id, out) ==
              word_result::kBad;
      }
      if (bad)
        break;
    }
    // Word order doesn't matter, but both values are needed. A header such as "version=1" gets
    // here with neither, which isn't good yet not bad; that is why the message is only a debug one
    // until the headers are over.
    good = !bad && have_bw && have_id;
    if (!bad && !good) {
      if (after_headers)
        log_warn(LD_DIRSERV, "Incomplete line in bandwidth file: %s", quoted);
      else
        log_debug(LD_DIRSERV,
                  "Missing bw or node_id in bandwidth file line: %s", quoted);
    }
  }
  smartlist_free_all(words);
  return good;
}

// Gives the entry of ROUTERSTATUSES (sorted) for LINE its value: 1, or 0
// when the relay is not listed.
int apply_line(smartlist_t *routerstatuses, const measured_bw_line_t &line) {
  // The binary search relies on the order made by the sort in
  // dirserv_read_measured_bandwidths_from_text, so a list that hasn't been through it can miss
  // relays it holds.
  auto *vrs = static_cast<vote_routerstatus_t *>(smartlist_bsearch(
      routerstatuses, line.node_id, compare_digest_to_vote_routerstatus_entry));
  if (!vrs) {
    log_info(LD_DIRSERV, "Node ID %s not found in routerstatus list",
             hex_str(line.node_id, DIGEST_LEN));
    return 0;
  }
  vrs->has_measured_bw = 1;
  vrs->measured_bw_kb = saturated_kb(line.bw_kb);
  return 1;
}

// A header line kept for the vote: a key=value pair without spaces.
void maybe_add_header(std::string_view line, smartlist_t *headers) {
  // The timestamp pair was put in the same list before, so it uses up one of the places.
  if (smartlist_len(headers) >= MAX_BW_FILE_HEADER_COUNT_IN_VOTE)
    return;
  const std::string text(line);
  // A relay line with a bad value also ends up here while the headers last; the space between its
  // pairs keeps it out of the vote.
  if (!string_is_key_value(LOG_DEBUG, text.c_str()) ||
      text.find(' ') != std::string::npos)
    return;
  smartlist_add_strdup(
      headers, text.substr(0, text.size() - (line.back() == '\n')).c_str());
}

// The file time of FIRST_LINE (with its newline), or -1 (warned).
int64_t parse_file_time(std::string_view first_line, time_t now) {
  const std::string line(first_line);
  if (first_line.empty() || first_line.back() != '\n') {
    log_warn(LD_DIRSERV, "Long or truncated time in bandwidth file: %s",
             escaped(line.c_str()));
    return -1;
  }
  const std::string digits(first_line.substr(0, first_line.size() - 1));
  int ok = 0;
  const unsigned long file_time =
      vek_parse_ulong(digits.c_str(), 10, 0, ULONG_MAX, &ok, nullptr);
  if (!ok || digits.empty() || !(digits[0] >= '0' && digits[0] <= '9')) {
    log_warn(LD_DIRSERV, "Non-integer time in bandwidth file: %s",
             escaped(digits.c_str()));
    return -1;
  }
  // Signed arithmetic keeps a file time ahead of our clock from wrapping into a huge age: with NOW
  // 1000 and a time of 1100 the age is -100, which passes. An age of exactly MAX_MEASUREMENT_AGE
  // passes too.
  if (int64_t(now) - int64_t(file_time) > MAX_MEASUREMENT_AGE) {
    log_warn(LD_DIRSERV, "Bandwidth measurement file stale. Age: %u",
             unsigned(int64_t(now) - int64_t(file_time)));
    return -1;
  }
  return int64_t(file_time);
}

// Splits off the next line of *REST, with its newline when it has one.
std::string_view next_line(std::string_view *rest) {
  // "a\nb" gives "a\n", then "b". Any text that isn't empty loses at least one character per call,
  // which is what ends the reader's loop.
  const size_t nl = rest->find('\n');
  const size_t len = nl == std::string_view::npos ? rest->size() : nl + 1;
  const std::string_view line = rest->substr(0, len);
  rest->remove_prefix(len);
  return line;
}

}  // namespace

int dirserv_read_measured_bandwidths_from_text(const char *text, size_t len,
                                               time_t now,
                                               smartlist_t *routerstatuses,
                                               smartlist_t *bw_file_headers,
                                               uint8_t *digest_out) {
  // Taken before any check, so the caller has the digest of the whole text even when the file is
  // then refused.
  if (digest_out)
    crypto_digest256(reinterpret_cast<char *>(digest_out), text, len,
                     DIGEST_SHA256);
  std::string_view rest(text, len);
  if (rest.empty()) {
    log_warn(LD_DIRSERV, "Empty bandwidth file");
    return -1;
  }
  // A bad or stale time returns here, before the headers, the vote entries or the cache are
  // touched.
  const int64_t file_time = parse_file_time(next_line(&rest), now);
  if (file_time < 0)
    return -1;
  if (bw_file_headers)
    smartlist_add_asprintf(bw_file_headers, "timestamp=%lu",
                           static_cast<unsigned long>(file_time));
  // This reorders the caller's list. With a null list the values are only cached.
  if (routerstatuses)
    smartlist_sort(routerstatuses, compare_vote_routerstatus_entries);
  bool after_headers = false;
  int applied = 0;
  while (!rest.empty()) {
    const std::string_view line = next_line(&rest);
    measured_bw_line_t parsed;
    if (parse_relay_line(line, after_headers, &parsed)) {
      // The first good relay line closes the header section as the separator does, so files
      // without a separator work too.
      after_headers = true;
      dirserv_cache_measured_bw(parsed.node_id, parsed.bw_kb,
                                time_t(file_time));
      if (routerstatuses)
        applied += apply_line(routerstatuses, parsed);
    } else if (line == "=====\n") {
      after_headers = true;
    } else if (!after_headers && bw_file_headers) {
      maybe_add_header(line, bw_file_headers);
    }
  }
  // Runs after the new values are in, so relays that this file refreshed are kept and those left
  // with an old time go.
  dirserv_expire_measured_bw_cache(now);
  log_info(LD_DIRSERV,
           "Bandwidth measurement file successfully read. Applied %d "
           "measurements.",
           applied);
  return 0;
}

int dirserv_read_measured_bandwidths(const char *from_file,
                                     smartlist_t *routerstatuses,
                                     smartlist_t *bw_file_headers,
                                     uint8_t *digest_out) {
  struct stat st;
  char *text = read_file_to_str(from_file, READ_FILE_BINARY, &st);
  if (!text) {
    log_warn(LD_CONFIG, "Can't open bandwidth file at configured location: %s",
             from_file);
    // The digest is filled in on this path too, so the caller doesn't find it unset after a
    // failure.
    if (digest_out)
      crypto_digest256(reinterpret_cast<char *>(digest_out), "", 0,
                       DIGEST_SHA256);
    return -1;
  }
  const int r = dirserv_read_measured_bandwidths_from_text(
      text, size_t(st.st_size), approx_time(), routerstatuses,
      bw_file_headers, digest_out);
  vek_free(text);
  return r;
}

void dirserv_cache_measured_bw(const char *identity, int64_t bw_kb,
                               time_t as_of) {
  // Inserts only when the relay has no entry; an existing one gives way only to a strictly later
  // time. With an entry of time 1000, a value of time 1000 is dropped and one of 1001 replaces it.
  // Two lines for one relay in the same file share a time, so the cache keeps the first.
  auto [it, added] = mbw_cache.try_emplace(key_of(identity),
                                           mbw_cache_entry_t{bw_kb, as_of});
  if (!added && as_of > it->second.as_of)
    it->second = mbw_cache_entry_t{bw_kb, as_of};
}

void dirserv_expire_measured_bw_cache(time_t now) {
  std::erase_if(mbw_cache, [now](const auto &kv) {
    // The limit matches the reader's: an entry exactly MAX_MEASUREMENT_AGE old stays.
    return kv.second.as_of + MAX_MEASUREMENT_AGE < now;
  });
}

void dirserv_count_measured_bws(const smartlist_t *routers) {
  // Counts the given routers that have a cached value, not the cache entries. The result stands
  // until the next call, even if the cache is cleared or expires meanwhile.
  measured_bw_count = 0;
  for (const routerinfo_t *ri : smartlist_items<const routerinfo_t>(routers))
    if (dirserv_has_measured_bw(ri->cache_info.identity_digest))
      ++measured_bw_count;
}

int dirserv_get_last_n_measured_bws(void) { return measured_bw_count; }

bool dirserv_has_measured_bw(const char *identity) {
  return mbw_cache.count(key_of(identity)) != 0;
}

// Either output may be null, and on a miss both are left as they were.
int dirserv_query_measured_bw_cache_kb(const char *identity,
                                       int64_t *bw_kb_out,
                                       time_t *as_of_out) {
  auto it = mbw_cache.find(key_of(identity));
  if (it == mbw_cache.end())
    return 0;
  if (bw_kb_out)
    *bw_kb_out = it->second.mbw_kb;
  if (as_of_out)
    *as_of_out = it->second.as_of;
  return 1;
}

int dirserv_get_measured_bw_cache_size(void) { return int(mbw_cache.size()); }

void dirserv_clear_measured_bw_cache(void) { mbw_cache.clear(); }

uint32_t dirserv_get_credible_bandwidth_kb(const routerinfo_t *ri) {
  int64_t mbw = 0;
  if (dirserv_query_measured_bw_cache_kb(ri->cache_info.identity_digest, &mbw,
                                         nullptr))
    return saturated_kb(mbw);
  // Once enough routers are measured, an unmeasured one gets no credit for its own claim. With the
  // option at 500, a count of 501 gives 0, while 500 still uses the advertised value, capped and
  // divided by 1000.
  if (measured_bw_count >
      dirauth_get_options()->MinMeasuredBWsForAuthToIgnoreAdvertised)
    return 0;
  return router_get_advertised_bandwidth_capped(ri) / 1000;
}

// Differs from the credible figure for unmeasured relays: the advertised value counts however many
// others are measured, and it isn't capped. The division rounds down, so 1999 gives 1.
uint32_t dirserv_get_bandwidth_for_router_kb(const routerinfo_t *ri) {
  if (!ri)
    return 0;
  int64_t mbw = 0;
  if (dirserv_query_measured_bw_cache_kb(ri->cache_info.identity_digest, &mbw,
                                         nullptr))
    return saturated_kb(mbw);
  return router_get_advertised_bandwidth(ri) / 1000;
}
