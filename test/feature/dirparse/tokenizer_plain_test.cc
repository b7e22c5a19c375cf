// The plain tokenizer of consensus entries against the general tokenizer:
// on entries written by hand, on every entry of generated documents and on
// thousands of mutated entries, whatever it takes it must read to the
// general tokenizer's tokens, and what it declines is left untouched.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "feature/dirparse/ns_parse.h"
#include "feature/dirparse/ns_tokens.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/log_capture.h"
#include "support/plain_tokens_check.h"

namespace {

constexpr time_t kPlainValidAfter = 1797328800;  // a fixed hour

const std::string kEntry =
    "r relay1 AQEBAQEBAQEBAQEBAQEBAQEBAQE ZmZmZmZmZmZmZmZmZmZmZmZmZmY "
    "2026-12-15 10:00:00 192.0.2.1 9001 0\n"
    "a [2001:db8::1]:9002\n"
    "s Exit Fast Guard Running Stable Valid\n"
    "v Vek 0.1.0\n"
    "pr Link=1-5 Relay=1-4\n"
    "w Bandwidth=1234\n"
    "p accept 80,443\n";

std::string disagreement(std::string_view text, bool *took) {
  return plain_tokens_disagreement(text.data(), text.data() + text.size(),
                                   rtrstatus_token_table, took);
}

TEST(PlainTokenizer, AgreesWithTheGeneralTokenizerOnHandWrittenEntries) {
  log_capture logs;  // the general tokenizer warns about the refused ones
  struct row {
    const char *name;
    std::string text;
    bool plain;  // whether the plain tokenizer takes it
  };
  const std::string r_line = kEntry.substr(0, kEntry.find('\n') + 1);
  const std::string need = "s Running\npr Link=1\n";
  const row rows[] = {
      {"full entry", kEntry, true},
      {"microdescriptor entry",
       "r relay1 AQEBAQEBAQEBAQEBAQEBAQEBAQE 2026-12-15 10:00:00 "
       "192.0.2.1 9001 0\n" + need +
           "m d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3c\n",
       true},
      {"empty flags, platform and protocols", r_line + "s\npr\nv\n", true},
      {"several a and m lines",
       r_line + need + "a 192.0.2.9:1\na [::1]:2\nm x\nm y\n", true},
      {"id lines", r_line + need + "id ed25519 none\nid rsa1024 x\n", true},
      {"no final newline", kEntry.substr(0, kEntry.size() - 1), false},
      {"tab between arguments", r_line + "s Fast\tRunning\npr Link=1\n",
       false},
      {"two spaces", r_line + "s Fast  Running\npr Link=1\n", false},
      {"trailing space", r_line + "s Running \npr Link=1\n", false},
      {"trailing space on a whole-line item", r_line + "s Running\npr Link=1 \n",
       false},
      {"carriage return", r_line + "s Running\r\npr Link=1\n", false},
      {"comment", r_line + need + "# note\n", false},
      {"comment mark in an argument", r_line + "s Running #x\npr Link=1\n",
       false},
      {"blank line", r_line + "\n" + need, false},
      {"leading space", r_line + " s Running\npr Link=1\n", false},
      {"opt prefix", r_line + need + "opt v Vek\n", false},
      {"unknown keyword", r_line + need + "x-extra 1\n", false},
      {"annotation", r_line + need + "@source x\n", false},
      {"object after a line",
       r_line + need +
           "-----BEGIN SIGNATURE-----\nAAAA\n-----END SIGNATURE-----\n",
       false},
      {"missing s", r_line + "pr Link=1\n", false},
      {"missing pr", r_line + "s Running\n", false},
      {"two p lines", kEntry + "p reject 1-65535\n", false},
      {"two r lines", r_line + r_line + need, false},
      {"short r line", "r a b c d e f\n" + need, false},
      {"a line without argument", r_line + need + "a\n", false},
      {"id line with one argument", r_line + need + "id ed25519\n", false},
      {"high-bit byte", r_line + "s Runn\xc3\xa9ng\npr Link=1\n", false},
      {"NUL byte", r_line + std::string("s Run\0ning\npr Link=1\n", 21),
       false},
      {"too many arguments",
       r_line + "s" + [] {
         std::string s;
         for (int i = 0; i < MAX_ARGS + 1; ++i)
           s += " F";
         return s;
       }() + "\npr Link=1\n",
       false},
      {"empty text", "", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    bool took = false;
    EXPECT_EQ(disagreement(r.text, &took), "");
    EXPECT_EQ(took, r.plain);
  }
}

// A whole-line item ("pr") is checked for doubled spaces many bytes at a
// time: a doubled space is found wherever it falls against those blocks,
// and lines without one are taken at every length around them.
TEST(PlainTokenizer, DoubledSpacesInWholeLineItemsAtEveryBlockEdge) {
  log_capture logs;
  const std::string r_line = kEntry.substr(0, kEntry.find('\n') + 1);
  // A protocol list of LEN bytes, single-spaced, with no space at either
  // end; DOUBLED >= 0 makes bytes DOUBLED and DOUBLED + 1 both spaces.
  const auto protocols = [](size_t len, int doubled) {
    std::string text(len, 'x');
    for (size_t i = 2; i + 2 < len; i += 3)
      text[i] = ' ';
    if (doubled >= 0)
      text[size_t(doubled)] = text[size_t(doubled) + 1] = ' ';
    return text;
  };
  struct row {
    const char *name;
    size_t len;
    int doubled;  // -1: none
  };
  const row rows[] = {
      {"short line, none", 7, -1},
      {"short line, doubled", 8, 3},
      {"sixteen pairs, none", 17, -1},
      {"sixteen pairs, second pair", 17, 1},
      {"sixteen pairs, next to last pair", 17, 14},
      {"seventeen pairs, none", 18, -1},
      {"seventeen pairs, pair 15 read twice", 18, 15},
      {"two blocks, last pair of the first", 40, 15},
      {"two blocks, first pair of the second", 40, 16},
      {"two blocks and a tail, in the overlapping tail", 41, 37},
      {"two blocks and a tail, none", 41, -1},
      {"long line, near its end", 110, 107},
      {"long line, none", 110, -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string text =
        r_line + "s Running\npr " + protocols(r.len, r.doubled) + "\n";
    bool took = false;
    EXPECT_EQ(disagreement(text, &took), "");
    EXPECT_EQ(took, r.doubled < 0);
  }
}

// Read as the entry parser reads them, the tokenizer finds where each entry
// ends in the same pass: before the next entry, the footer or the
// signatures, or at the end of the text; taken or declined alike.
TEST(PlainTokenizer, EntriesEndBeforeWhatFollowsThem) {
  log_capture logs;
  const std::string r_line = kEntry.substr(0, kEntry.find('\n') + 1);
  const std::string need = "s Running\npr Link=1\n";
  struct row {
    const char *name;
    std::string entry, after;  // the entry ends where AFTER begins
    bool plain;
  };
  const row rows[] = {
      {"next entry", kEntry, r_line + need, true},
      {"footer", kEntry, "directory-footer\nbandwidth-weights\n", true},
      {"signatures", kEntry, "directory-signature sha256 A B\n", true},
      {"end of the text", kEntry, "", true},
      {"a longer keyword starting like the footer", kEntry,
       "directory-footers\n", true},
      {"declined line before the next entry", r_line + need + "x-extra 1\n",
       r_line + need, false},
      {"comment before the footer", r_line + need + "# note\n",
       "directory-footer\n", false},
      {"no final newline", kEntry.substr(0, kEntry.size() - 1), "", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string text = r.entry + r.after;
    plain_tokenizer plain;
    smartlist_t *tokens = smartlist_new();
    const char *end = nullptr;
    EXPECT_EQ(plain.tokenize_piece(text.data(), text.data() + text.size(),
                                   rtrstatus_token_table,
                                   routerstatus_starts_after_entry, tokens,
                                   &end),
              r.plain);
    EXPECT_EQ(size_t(end - text.data()), r.entry.size());
    EXPECT_EQ(smartlist_len(tokens) > 0, r.plain);
    smartlist_free(tokens);
    bool took = false;
    EXPECT_EQ(plain_tokens_disagreement(text.data(), nullptr,
                                        rtrstatus_token_table, &took,
                                        routerstatus_starts_after_entry,
                                        text.data() + text.size()),
              "");
    EXPECT_EQ(took, r.plain);
  }
}

// The entries of TEXT, each from its "r " line to the next one's (the
// last runs to the footer or the end).
std::vector<std::string> entries_of(const std::string &text) {
  std::vector<std::string> out;
  size_t at = text.find("\nr ");
  while (at != std::string::npos) {
    const size_t start = at + 1;
    size_t next = text.find("\nr ", start);
    const size_t footer = text.find("\ndirectory-footer", start);
    const size_t stop = std::min(next, footer);
    out.push_back(text.substr(start, stop == std::string::npos
                                         ? std::string::npos
                                         : stop + 1 - start));
    at = next;
  }
  return out;
}

// Changes ENTRY at random in one of the ways a careless or hostile writer
// would: a byte replaced, dropped or added from the characters the
// tokenizers treat apart, or a line repeated, dropped or moved.
std::string mutate(std::string entry, std::mt19937 &rng) {
  static const std::string kOdd{" \t\r\n#@-=x\x80\0", 12};
  auto pick = [&](size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
  };
  if (entry.empty())
    return entry;
  const size_t at = pick(entry.size());
  const size_t line = entry.rfind('\n', at) == std::string::npos
                          ? 0
                          : entry.rfind('\n', at) + 1;
  const size_t line_end = entry.find('\n', at);
  const std::string whole =
      entry.substr(line, line_end == std::string::npos ? std::string::npos
                                                       : line_end + 1 - line);
  switch (pick(6)) {
    case 0:
      entry[at] = kOdd[pick(kOdd.size())];
      break;
    case 1:
      entry.erase(at, 1);
      break;
    case 2:
      entry.insert(at, 1, kOdd[pick(kOdd.size())]);
      break;
    case 3:
      entry.insert(line, whole);
      break;
    case 4:
      entry.erase(line, whole.size());
      break;
    default:
      entry.erase(line, whole.size());
      entry.insert(line ? 0 : entry.size(), whole);
      break;
  }
  return entry;
}

TEST(PlainTokenizer, AgreesOnGeneratedAndMutatedEntries) {
  log_capture logs;
  const std::vector<dirdocs_authority> auths = dirdocs_make_authorities(3, 7);
  const std::vector<dirdocs_relay> relays =
      dirdocs_make_relays(200, 7, kPlainValidAfter);
  std::mt19937 rng(94);
  for (const dirdocs_kind kind :
       {dirdocs_kind::consensus_ns, dirdocs_kind::consensus_md,
        dirdocs_kind::vote}) {
    SCOPED_TRACE(int(kind));
    const std::string text = dirdocs_render(
        kind == dirdocs_kind::vote
            ? dirdocs_vote(auths[0], relays, kPlainValidAfter)
            : dirdocs_consensus(kind, auths, relays, kPlainValidAfter));
    const std::vector<std::string> entries = entries_of(text);
    ASSERT_EQ(entries.size(), relays.size());
    // Each entry read in place, as the entry parser reads it.
    for (size_t at = text.find("\nr "); at != std::string::npos;
         at = text.find("\nr ", at + 1)) {
      ASSERT_EQ(plain_tokens_disagreement(
                    text.data() + at + 1, nullptr, rtrstatus_token_table,
                    nullptr, routerstatus_starts_after_entry,
                    text.data() + text.size()),
                "")
          << at;
    }
    for (const std::string &entry : entries) {
      bool took = false;
      ASSERT_EQ(disagreement(entry, &took), "") << entry;
      // Vote entries carry lines of their own ("stats") that the entry
      // table does not name: those stay with the general tokenizer.
      EXPECT_EQ(took, kind != dirdocs_kind::vote) << entry;
      for (int round = 0; round < 6; ++round) {
        std::string changed = entry;
        for (int k = 0; k <= round % 3; ++k)
          changed = mutate(changed, rng);
        ASSERT_EQ(disagreement(changed, nullptr), "") << changed;
      }
    }
  }
}

}  // namespace
