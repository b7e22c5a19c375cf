// Consensus diffs: generation against strict application, the applier's
// refusals, router identity order and the diff of a document with itself.
#include "feature/dircommon/consdiff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "feature/dircommon/consdiff_digests.h"
#include "feature/dircommon/consdiff_gen.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

// Owns a text returned by the diff functions.
struct consdiff_owned_text {
  // Takes ownership of the text. A null pointer stands for a refusal by the diff functions, which
  // ok() reports.
  explicit consdiff_owned_text(char *p) : ptr(p) {}
  ~consdiff_owned_text() { vek_free_(ptr); }
  // A copy would free the same text twice. The helpers below can still return this type by value,
  // because C++17 builds the returned object in place.
  consdiff_owned_text(const consdiff_owned_text &) = delete;
  consdiff_owned_text &operator=(const consdiff_owned_text &) = delete;
  bool ok() const { return ptr != nullptr; }
  // A null pointer gives an empty string, so check ok() first when a refusal must be told from an
  // empty text.
  std::string str() const { return ptr ? std::string(ptr) : std::string(); }
  char *ptr;
};

consdiff_owned_text diff_of(const std::string &base,
                            const std::string &target) {
  return consdiff_owned_text(consensus_diff_generate(
      base.data(), base.size(), target.data(), target.size()));
}

// Strict is the default; only the test that compares both modes passes 0.
consdiff_owned_text apply_diff(const std::string &base,
                               const std::string &diff, int strict = 1) {
  return consdiff_owned_text(consensus_diff_apply(
      base.data(), base.size(), diff.data(), diff.size(), strict));
}

// A consensus-like text: a header, sorted router entries of a few lines
// each, a footer and signatures. Enough for the diff code, which only
// looks at lines, "r " entries and "directory-signature ".
struct consdiff_fake_entry {
  std::string id;  // base64 identity
  std::vector<std::string> lines;
};

// 27 digits drawn from 64 make a repeated identity practically impossible. That matters because
// the generator refuses a text in which two router entries share one.
std::string consdiff_random_id(std::mt19937 *rng) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string id;
  for (int i = 0; i < 27; ++i)
    id += kDigits[(*rng)() % 64];
  return id;
}

// The identity is passed in, not drawn here, so that consdiff_mutate can give an existing router
// new lines under its old identity.
consdiff_fake_entry consdiff_random_entry(std::mt19937 *rng,
                                          const std::string &id) {
  consdiff_fake_entry e;
  e.id = id;
  const unsigned r = (*rng)();
  e.lines = {"r nick" + std::to_string(r % 97) + " " + id + " digest" +
                 std::to_string(r % 13) + " 2026-12-16 21:00:00 10.0.0." +
                 std::to_string(r % 250) + " 9001 0",
             "s Fast Running" + std::string(r % 3 ? " Stable" : "") +
                 " Valid",
             "w Bandwidth=" + std::to_string(r % 5000)};
  // About a quarter of the entries have four lines instead of three, so the entries in a text
  // differ in length.
  if (r % 4 == 0)
    e.lines.push_back("p accept 80,443");
  return e;
}

std::string consdiff_render(const std::vector<std::string> &header,
                            std::vector<consdiff_fake_entry> entries,
                            const std::vector<std::string> &signatures) {
  // Sorted with the comparison of the code under test, since the generator refuses unsorted router
  // entries. Callers may therefore pass entries in any order, and the by-value parameter leaves
  // their own vector alone.
  std::sort(entries.begin(), entries.end(),
            [](const consdiff_fake_entry &a, const consdiff_fake_entry &b) {
              return consdiff_router_id_cmp(a.id, b.id) < 0;
            });
  std::string out;
  for (const std::string &line : header)
    out += line + "\n";
  for (const consdiff_fake_entry &e : entries)
    for (const std::string &line : e.lines)
      out += line + "\n";
  // Written even when there are no entries or signatures, so an empty signature list gives a
  // complete unsigned text.
  out += "directory-footer\n";
  for (const std::string &line : signatures)
    out += line + "\n";
  return out;
}

// Only the hour varies, so two headers differ in just their valid-after line.
std::vector<std::string> consdiff_header(unsigned hour) {
  return {"network-status-version 3", "vote-status consensus",
          "valid-after 2026-12-16 " + std::to_string(hour) + ":00:00",
          "known-flags Fast Running Stable Valid"};
}

// The seed changes the first and third line, while the BEGIN and END lines stay common to all
// signatures.
std::vector<std::string> consdiff_signatures(unsigned seed) {
  return {"directory-signature sha256 AAAA BBBB" + std::to_string(seed),
          "-----BEGIN SIGNATURE-----", "c2lnbmF0dXJl" + std::to_string(seed),
          "-----END SIGNATURE-----"};
}

// The next consensus: some entries gone, some new, some changed.
std::vector<consdiff_fake_entry> consdiff_mutate(
    std::mt19937 *rng, std::vector<consdiff_fake_entry> entries) {
  std::vector<consdiff_fake_entry> out;
  for (consdiff_fake_entry &e : entries) {
    // Of ten equally likely values, 0 drops the entry, 1 rewrites it under the same identity, and
    // the other eight keep it as it is.
    const unsigned r = (*rng)() % 10;
    if (r == 0)
      continue;
    out.push_back(r == 1 ? consdiff_random_entry(rng, e.id) : e);
  }
  // Adds up to seven new routers at the end, out of order; consdiff_render puts them in their
  // place.
  const size_t added = (*rng)() % 8;
  for (size_t i = 0; i < added; ++i)
    out.push_back(consdiff_random_entry(rng, consdiff_random_id(rng)));
  return out;
}

TEST(ConsensusDiff, GeneratedDiffsApplyStrictlyToTheirTarget) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    // Everything random in a round comes from this generator, and mt19937 gives the same numbers
    // on every platform, so the seed named in a failure reproduces it.
    std::mt19937 rng(seed);
    std::vector<consdiff_fake_entry> entries;
    // From 0 to 59 entries, so a base without routers is possible too.
    const size_t n = rng() % 60;
    for (size_t i = 0; i < n; ++i)
      entries.push_back(consdiff_random_entry(&rng, consdiff_random_id(&rng)));
    const std::string base = consdiff_render(
        consdiff_header(seed % 24), entries, consdiff_signatures(seed));
    // The hour always differs from the base, even at the wrap: seed 23 gives 23 and 0. Every fifth
    // seed leaves the target unsigned, so the diff must also remove signatures without replacing
    // them.
    const std::string target =
        consdiff_render(consdiff_header((seed + 1) % 24),
                        consdiff_mutate(&rng, entries),
                        seed % 5 ? consdiff_signatures(seed + 1)
                                 : std::vector<std::string>{});
    const consdiff_owned_text diff = diff_of(base, target);
    ASSERT_TRUE(diff.ok());
    EXPECT_TRUE(looks_like_a_consensus_diff(diff.ptr, strlen(diff.ptr)));
    // The round trip is the real check: the diff, applied strictly to the base, must give back the
    // target byte for byte.
    const consdiff_owned_text applied = apply_diff(base, diff.str());
    ASSERT_TRUE(applied.ok());
    EXPECT_EQ(applied.str(), target);
  }
}

TEST(ConsensusDiff, SelfDiffDeletesAndReaddsOnlyTheSignatures) {
  std::mt19937 rng(7);
  std::vector<consdiff_fake_entry> entries;
  for (int i = 0; i < 5; ++i)
    entries.push_back(consdiff_random_entry(&rng, consdiff_random_id(&rng)));
  const std::vector<std::string> sigs = consdiff_signatures(1);
  const std::string signed_doc =
      consdiff_render(consdiff_header(1), entries, sigs);
  const std::string unsigned_doc =
      consdiff_render(consdiff_header(1), entries, {});
  // Every line ends in a newline, so this count is also the number of the last line before the
  // signatures; they start one line later.
  const size_t n_unsigned =
      size_t(std::count(unsigned_doc.begin(), unsigned_doc.end(), '\n'));

  const consdiff_owned_text with_sigs = diff_of(signed_doc, signed_doc);
  ASSERT_TRUE(with_sigs.ok());
  // The diff header identifies its base by one digest function and its target by another, so the
  // same document has to go through both.
  consdiff_digest_t base, target;
  ASSERT_EQ(0, consdiff_base_digest(&base, signed_doc.data(),
                                    signed_doc.size()));
  ASSERT_EQ(0, consdiff_text_digest(&target, signed_doc.data(),
                                    signed_doc.size()));
  // The signatures are deleted and added back although they are equal. If the unsigned part had 20
  // lines, the commands would be "21,$d" and "20a", then the four signature lines and a dot. The
  // delete comes first because commands run from the end of the base towards its start.
  std::string expected = "network-status-diff-version 1\n" +
                         consdiff_hash_line(base, target) + "\n" +
                         std::to_string(n_unsigned + 1) + ",$d\n" +
                         std::to_string(n_unsigned) + "a\n";
  for (const std::string &line : sigs)
    expected += line + "\n";
  expected += ".\n";
  EXPECT_EQ(with_sigs.str(), expected);

  const consdiff_owned_text without = diff_of(unsigned_doc, unsigned_doc);
  ASSERT_TRUE(without.ok());
  // Only the version line and the hash line: equal texts without signatures need no commands.
  EXPECT_EQ(std::count(without.ptr, without.ptr + strlen(without.ptr), '\n'),
            2);
  EXPECT_EQ(strchr(without.ptr, '$'), nullptr);
}

// Plain character order would be wrong here: ASCII has "+" and "/" before the digits and the
// digits before the letters, while base64 values run from A to Z, a to z, 0 to 9, then "+" and
// "/".
TEST(ConsensusDiff, RouterIdentitiesCompareByBase64DigitValue) {
  struct row {
    const char *name, *a, *b;
    int sign;
  };
  static constexpr row kRows[] = {
      {"upper before lower", "Zzz", "aAA", -1},
      {"lower before digits", "zzz", "0AA", -1},
      {"digits after both", "9", "Z", 1},
      {"plus before slash", "+", "/", -1},
      {"digit before plus", "9", "+", -1},
      {"prefix first", "AB", "ABC", -1},
      {"equal", "AbC9", "AbC9", 0},
      {"later digit decides", "AAB", "AAA", 1},
  };
  for (const row &r : kRows) {
    SCOPED_TRACE(r.name);
    const int got = consdiff_router_id_cmp(r.a, r.b);
    // Reduces the result to -1, 0 or 1, so the test depends on its sign and not on its size.
    EXPECT_EQ((got > 0) - (got < 0), r.sign);
    // Swapping the arguments must flip the sign; std::sort in consdiff_render relies on such a
    // consistent order.
    const int back = consdiff_router_id_cmp(r.b, r.a);
    EXPECT_EQ((back > 0) - (back < 0), -r.sign);
  }
  // The identity is the third field, without its "=" padding. A line too short to have one gives
  // an empty identity.
  EXPECT_EQ(consdiff_router_id("r nick AbC+/9= rest"), "AbC+/9");
  EXPECT_EQ(consdiff_router_id("r lonely"), "");
}

// A base of N numbered lines with a signature, and a diff header naming
// it (and a target digest of zeros unless given).
std::string consdiff_numbered_base(size_t n, size_t width = 0) {
  std::string out = "network-status-version 3\n";
  for (size_t i = 2; i < n; ++i) {
    std::string line = "line " + std::to_string(i);
    // Pads with x up to width; a width of 99 plus the newline makes 100 bytes a line. The first
    // and last lines are not padded.
    if (line.size() < width)
      line.resize(width, 'x');
    out += line + "\n";
  }
  return out + "directory-signature x\n";
}

std::string consdiff_header_for(const std::string &base,
                                const std::string &target = "") {
  consdiff_digest_t b{}, t{};
  // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions that return
  // void.
  EXPECT_EQ(0, consdiff_base_digest(&b, base.data(), base.size()));
  if (!target.empty()) {
    EXPECT_EQ(0, consdiff_text_digest(&t, target.data(), target.size()));
  }
  return "network-status-diff-version 1\n" + consdiff_hash_line(b, t) + "\n";
}

TEST(ConsensusDiff, ApplierRefusesBadDiffsWithItsMessage) {
  const std::string base = consdiff_numbered_base(6);
  // Names the real base digest, so the rows that start with it get past the header checks and
  // reach the commands. The rows that spell out their own header are refused before that.
  const std::string head = consdiff_header_for(base);
  const std::string zeros(64, '0');
  struct row {
    const char *name;
    std::string diff;
    const char *message;
  };
  // Some limits show best in numbers. The base has six lines, so "7d" is one past the end. "2,2d"
  // is refused because a range must end after it starts; a single line is "2d". "1d" then "2d"
  // fails because commands must go backwards, which keeps the line numbers of the commands still
  // to come valid.
  const std::vector<row> rows = {
      {"one line", "network-status-diff-version 1\n", "is too short."},
      {"unknown version", "network-status-diff-version 2\nhash a b\n",
       "format is not known."},
      {"two parts", "network-status-diff-version 1\nhash " + zeros + "\n",
       "does not include the necessary digests."},
      {"four parts",
       "network-status-diff-version 1\nhash " + zeros + " " + zeros + " x\n",
       "does not include the necessary digests."},
      {"wrong keyword",
       "network-status-diff-version 1\nhush " + zeros + " " + zeros + "\n",
       "does not include the necessary digests."},
      {"short digest",
       "network-status-diff-version 1\nhash 00 " + zeros + "\n",
       "base16-encoded digests of incorrect size."},
      {"not hex",
       "network-status-diff-version 1\nhash " + std::string(64, 'g') + " " +
           zeros + "\n",
       "malformed digests."},
      {"other base", "network-status-diff-version 1\nhash " + zeros + " " +
                         zeros + "\n",
       "the base consensus doesn't match the digest"},
      {"long command", head + std::string(120, '1') + ",2000000d\n",
       "an ed command was far too long"},
      {"no number", head + "d\n", "was missing a line number."},
      {"no range end", head + "2,d\n", "missing a range end line number."},
      {"empty range", head + "2,2d\n", "an invalid range was found"},
      {"backwards range", head + "3,2d\n", "an invalid range was found"},
      {"delete line zero", head + "0d\n", "an invalid range was found"},
      {"change line zero", head + "0c\nx\n.\n", "an invalid range was found"},
      {"delete from zero", head + "0,$d\n", "an invalid range was found"},
      {"ascending", head + "1d\n2d\n", "not properly sorted in reverse order."},
      {"past the end", head + "7d\n", "not properly sorted in reverse order."},
      {"no letter", head + "2\n", "a line with no ed command was found"},
      {"two letters", head + "2dd\n", "longer than one char was found."},
      {"unknown letter", head + "2x\n", "an unrecognised ed command"},
      {"dollar change", head + "2,$c\nx\n.\n",
       "use $ with a command other than delete"},
      {"range add", head + "1,2a\nx\n.\n", "add lines after a range."},
      {"no dot", head + "2a\nx\n", "don't end with a \".\"."},
      {"nothing inserted", head + "2a\n.\n", "tries to insert zero lines."},
      {"other result", head + "2d\n", "the resulting consensus doesn't match"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    log_capture logs;
    EXPECT_FALSE(apply_diff(base, r.diff).ok());
    // A missing result alone wouldn't show which check refused the diff, so each row also names
    // its message.
    EXPECT_TRUE(logs.has(r.message));
  }
}

TEST(ConsensusDiff, StrictApplyBoundsTheDiffByTheBase) {
  struct row {
    const char *name;
    size_t base_bytes;
    int strict;
    // True when the size limit stops the diff up front. Otherwise it is applied and fails only at
    // the end, on the digest of the result.
    bool refused_unread;
  };
  static constexpr row kRows[] = {
      {"30000-byte base", 30000, 1, true},
      {"40000-byte base", 40000, 1, false},
      {"not strict", 30000, 0, false},
  };
  for (const row &r : kRows) {
    SCOPED_TRACE(r.name);
    // 30000 / 100 gives 300 lines of 100 bytes, a little less in total because the first and last
    // are shorter. The 70000-byte diff is more than twice this base but less than twice the
    // 40000-byte one.
    const std::string base = consdiff_numbered_base(r.base_bytes / 100, 99);
    std::string diff = consdiff_header_for(base) + "1a\n";
    // Fills up with 100-byte lines to at least 69996 bytes. The resize then cuts or extends this
    // to 69997, and the closing newline, dot and newline make exactly 70000.
    while (diff.size() < 70000 - 4)
      diff += std::string(99, 'y') + "\n";
    diff.resize(70000 - 3, 'y');
    diff += "\n.\n";
    ASSERT_EQ(diff.size(), 70000u);
    log_capture logs;
    // The diff fails in all three rows; only the reason differs, and the two log checks tell them
    // apart.
    EXPECT_FALSE(apply_diff(base, diff, r.strict).ok());
    EXPECT_EQ(logs.has("rejecting as possible DOS"), r.refused_unread);
    EXPECT_EQ(logs.has("the resulting consensus doesn't match"),
              !r.refused_unread);
  }
  const std::string small = consdiff_numbered_base(3);
  std::string many_lines = consdiff_header_for(small);
  // Each round adds three lines but only seven bytes, so about 7700 bytes of commands come to 3300
  // lines. This reaches the limit on the number of lines, which is separate from the one on bytes.
  for (int i = 0; i < 1100; ++i)
    many_lines += "1a\nx\n.\n";
  log_capture logs;
  EXPECT_FALSE(apply_diff(small, many_lines).ok());
  EXPECT_TRUE(logs.has("Too many lines when splitting consensus or diff"));
}

TEST(ConsensusDiff, AddAtLineZeroInsertsAtTheTop) {
  const std::string base = consdiff_numbered_base(4);
  const std::string target = "top\n" + base;
  // Line zero is valid only for adding, where it means before the first line; "0d" and "0c" are
  // refused above. The header is given the real target, so the digest of the result can match.
  const consdiff_owned_text got =
      apply_diff(base, consdiff_header_for(base, target) + "0a\ntop\n.\n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.str(), target);
}

TEST(ConsensusDiff, GeneratorRefusals) {
  const std::string good = consdiff_render(consdiff_header(1), {}, {});
  // 10001 extra lines without a single router entry leave no common identities to divide the
  // comparison by, which the generator refuses at this length.
  std::string many_lines = consdiff_render(consdiff_header(2), {}, {});
  for (int i = 0; i < 10001; ++i)
    many_lines += "x " + std::to_string(i) + "\n";
  struct row {
    const char *name;
    std::string base, target;
    const char *message;  // nullptr: no message expected
  };
  // The unsorted target repeats BBB, so equal identities are refused as well as descending ones. A
  // line holding only a dot can't be added, because in an ed script it would end the inserted text
  // early.
  const std::vector<row> rows = {
      {"unsorted base", "r a BBB\nr b AAA\n", good,
       "the base consensus doesn't have its router entries sorted"},
      {"unsorted target", good, "r a BBB\nr b BBB\n",
       "the target consensus doesn't have its router entries sorted"},
      {"too few common ids", good, many_lines,
       "we found too few common router ids."},
      {"added dot", good, good + ".\n", "one of the lines to be added is"},
      {"base without last newline", "r a AAA", good, nullptr},
      {"target without last newline", good, "r a AAA", nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    log_capture logs;
    EXPECT_FALSE(diff_of(r.base, r.target).ok());
    // The rows without a final newline only have to be refused; no message is checked for them.
    if (r.message) {
      EXPECT_TRUE(logs.has(r.message));
    }
  }
  // Shows that the good text does produce a diff, so the refusals above come from the other text
  // in each row.
  const consdiff_owned_text fine = diff_of(good, good);
  ASSERT_TRUE(fine.ok());
  // The applier also refuses a base without a final newline, which here isn't the base the diff
  // names either.
  EXPECT_FALSE(apply_diff("r a AAA", fine.str()).ok());
}

TEST(ConsensusDiff, PrefixTest) {
  struct row {
    const char *name, *text;
    int want;
  };
  // The prefix needs no newline after it, and a text one character short of it doesn't match. The
  // length is passed along, so a short text must not be read past its end.
  static constexpr row kRows[] = {
      {"header", "network-status-diff-version 1\nhash", 1},
      {"exact", "network-status-diff-version 1", 1},
      {"short", "network-status-diff-version ", 0},
      {"consensus", "network-status-version 3\n", 0},
  };
  for (const row &r : kRows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(looks_like_a_consensus_diff(r.text, strlen(r.text)), r.want);
  }
}

}  // namespace
