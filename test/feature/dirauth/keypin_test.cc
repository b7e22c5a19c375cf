// Key pinning: the checks and their results, the journal's exact bytes,
// and its replay with conflicts, duplicates and damaged lines.
#include "feature/dirauth/keypin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/encoding/binascii.h"
#include "support/log_capture.h"
#include "support/siphash_key.h"
#include "support/temp_dir.h"

namespace {

// Drives the process-wide pin table and its journal with made-up keys, each one byte value
// repeated over 20 or 32 bytes, so that a pair such as 1-2 is easy to name. The helpers build the
// journal's text form of a pair, which lets a test compare a written file with expected lines or
// feed such lines to the replay. Pins and the open journal outlive a call and are reached without
// a handle, so the fixture closes and clears them after each test. A test that replays what it has
// just pinned must clear the table first.
struct key20 {
  uint8_t b[20];
};
struct key32 {
  uint8_t b[32];
};

key20 rsa(uint8_t v) {
  key20 k;
  memset(k.b, v, sizeof(k.b));
  return k;
}
key32 ed(uint8_t v) {
  key32 k;
  memset(k.b, v, sizeof(k.b));
  return k;
}

// The 64-byte buffer holds the longest input used here: 32 bytes become 43 characters without
// padding, plus the terminating NUL.
std::string b64(const uint8_t *p, size_t n) {
  char buf[64];
  base64_encode_nopad(buf, sizeof(buf), p, n);
  return buf;
}
// One pair in journal form: 27 characters for the RSA bytes, a space, 43 for the Ed25519 bytes and
// the newline, 72 in total.
std::string entry_line(const key20 &r, const key32 &e) {
  return b64(r.b, 20) + " " + b64(e.b, 32) + "\n";
}

struct Keypin : testing::Test {
  void SetUp() override { test_install_siphash_key(); }
  void TearDown() override {
    // A journal left open would go on taking the next test's new pins, and leftover pins would
    // turn its first KEYPIN_ADDED into a match or a mismatch.
    keypin_close_journal();
    keypin_clear();
  }
  log_capture logs;
  temp_dir dir;
};

TEST_F(Keypin, ChecksInSequence) {
  struct step {
    const char *name;
    enum { kAdd, kReplace, kCheck, kLone } op;
    uint8_t r, e;
    int expected;
  };
  // The steps share one table and depend on their order. The first pins 1-1 and the replace step
  // swaps it for 1-2, so afterwards RSA 1 with Ed25519 1 is a mismatch, while RSA 4 with Ed25519 1
  // is merely not found.
  const step steps[] = {
      {"new pair is added", step::kAdd, 1, 1, KEYPIN_ADDED},
      {"same pair is found", step::kAdd, 1, 1, KEYPIN_FOUND},
      {"RSA with another Ed25519", step::kAdd, 1, 2, KEYPIN_MISMATCH},
      {"Ed25519 with another RSA", step::kAdd, 2, 1, KEYPIN_MISMATCH},
      {"check never adds", step::kCheck, 3, 3, KEYPIN_NOT_FOUND},
      {"still not there", step::kCheck, 3, 3, KEYPIN_NOT_FOUND},
      {"check finds the pair", step::kCheck, 1, 1, KEYPIN_FOUND},
      {"check sees the mismatch", step::kCheck, 1, 2, KEYPIN_MISMATCH},
      {"lone RSA that is pinned", step::kLone, 1, 0, KEYPIN_MISMATCH},
      {"lone RSA that is not", step::kLone, 9, 0, KEYPIN_NOT_FOUND},
      {"replace takes the new partner", step::kReplace, 1, 2, KEYPIN_ADDED},
      {"the old pair is gone", step::kCheck, 1, 1, KEYPIN_MISMATCH},
      {"its Ed25519 key is free again", step::kCheck, 4, 1, KEYPIN_NOT_FOUND},
      {"the new pair is found", step::kCheck, 1, 2, KEYPIN_FOUND},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(s.name);
    const key20 r = rsa(s.r);
    const key32 e = ed(s.e);
    int got = 0;
    switch (s.op) {
      case step::kAdd: got = keypin_check_and_add(r.b, e.b, 0); break;
      case step::kReplace: got = keypin_check_and_add(r.b, e.b, 1); break;
      case step::kCheck: got = keypin_check(r.b, e.b); break;
      case step::kLone: got = keypin_check_lone_rsa(r.b); break;
    }
    EXPECT_EQ(s.expected, got);
  }
  // The replacement took the place of the first pin, and the refused and checking steps left
  // nothing behind.
  EXPECT_EQ(1, keypin_count());
}

TEST_F(Keypin, JournalHoldsOpeningLineAndOneLinePerNewPin) {
  const std::string path = dir.put("key-pinning-journal", "partial");
  ASSERT_EQ(0, keypin_open_journal(path.c_str()));
  EXPECT_EQ(KEYPIN_ADDED, keypin_check_and_add(rsa(1).b, ed(1).b, 0));
  EXPECT_EQ(KEYPIN_FOUND, keypin_check_and_add(rsa(1).b, ed(1).b, 0));
  EXPECT_EQ(KEYPIN_MISMATCH, keypin_check_and_add(rsa(1).b, ed(2).b, 0));
  EXPECT_EQ(KEYPIN_ADDED, keypin_check_and_add(rsa(2).b, ed(2).b, 0));
  keypin_close_journal();
  const std::string text = slurp(path);
  // The partial last line is ended before the opening line.
  ASSERT_TRUE(text.starts_with("partial\n@opened-at ")) << text;
  // The search starts at 8, just past the partial line and its newline, so it finds the end of the
  // opening line: 30 characters put it at 38.
  const size_t eol = text.find('\n', 8);
  EXPECT_EQ(std::string("@opened-at YYYY-MM-DD HH:MM:SS").size(), eol - 8);
  EXPECT_EQ(entry_line(rsa(1), ed(1)) + entry_line(rsa(2), ed(2)),
            text.substr(eol + 1));
  // The constant leaves out the newline: 71 against the 72 of a whole line.
  EXPECT_EQ(KEYPIN_JOURNAL_LINE_LEN + 1, entry_line(rsa(1), ed(1)).size());
}

TEST_F(Keypin, ReplayCountsWhatItFound) {
  struct row {
    const char *name;
    std::string journal;
    int pins;
    std::string log;
  };
  const std::string l11 = entry_line(rsa(1), ed(1));
  const std::string l12 = entry_line(rsa(1), ed(2));
  const std::string l22 = entry_line(rsa(2), ed(2));
  // Duplicates and conflicts are part of the loaded count: 1-1 followed by 1-2 loads two entries
  // yet leaves one pin. The 70-character row is one character short, while the 71 exclamation
  // marks have the right length and fail on their content.
  const std::vector<row> rows = {
      {"later conflicting entry wins", l11 + l12, 1,
       "Loaded 2 entries from keypin journal. Found 0 corrupt lines "
       "(ignored), 0 duplicates (harmless), and 1 conflicts"},
      {"a duplicate is harmless", l11 + l11, 1,
       "Loaded 2 entries from keypin journal. Found 0 corrupt lines "
       "(ignored), 1 duplicates"},
      {"70-character line is corrupt, spaces are not",
       l11.substr(0, 70) + "\n      \n\n" + l22, 1,
       "Loaded 1 entries from keypin journal. Found 1 corrupt lines"},
      {"comments and annotations are skipped",
       "# note\n@opened-at 2026-01-01 00:00:00\n" + l22, 1,
       "Loaded 1 entries from keypin journal. Found 0 corrupt lines"},
      {"last line without newline still loads",
       l11 + l22.substr(0, l22.size() - 1), 2,
       "Loaded 2 entries from keypin journal."},
      {"bad base64 is corrupt", std::string(71, '!') + "\n", 0,
       "Found 1 corrupt lines"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Pins left by the row before would change this row's counts, and old log lines could satisfy
    // its check.
    keypin_clear();
    logs.clear();
    const std::string path = dir.put("journal", r.journal);
    ASSERT_EQ(0, keypin_load_journal(path.c_str()));
    EXPECT_EQ(r.pins, keypin_count());
    EXPECT_TRUE(logs.has(r.log));
  }
}

TEST_F(Keypin, MissingJournalLoadsNothingAndOpeningCreatesIt) {
  const std::string path = dir.sub("key-pinning-journal");
  EXPECT_EQ(0, keypin_load_journal(path.c_str()));
  EXPECT_EQ(0, keypin_count());
  ASSERT_EQ(0, keypin_open_journal(path.c_str()));
  // The newline that ends a partial last line is written in a fresh file too.
  EXPECT_TRUE(slurp(path).starts_with("\n@opened-at "));
  EXPECT_EQ(0600, mode_of(path));
}

TEST_F(Keypin, UnopenableJournalFails) {
  const std::string path = dir.sub("no-such-dir/journal");
  // Opening creates a missing file but not a missing directory.
  EXPECT_EQ(-1, keypin_open_journal(path.c_str()));
  // Pins still work in memory.
  EXPECT_EQ(KEYPIN_ADDED, keypin_check_and_add(rsa(5).b, ed(5).b, 0));
}

TEST_F(Keypin, ReopenedJournalReplaysToTheSamePins) {
  const std::string path = dir.sub("key-pinning-journal");
  ASSERT_EQ(0, keypin_open_journal(path.c_str()));
  keypin_check_and_add(rsa(1).b, ed(1).b, 0);
  // The replacement is journaled as 1-2 after the older 1-1, so the replay has to let the later
  // entry win to come back to two pins.
  keypin_check_and_add(rsa(1).b, ed(2).b, 1);
  keypin_check_and_add(rsa(3).b, ed(3).b, 0);
  keypin_close_journal();
  keypin_clear();
  ASSERT_EQ(0, keypin_load_journal(path.c_str()));
  EXPECT_EQ(2, keypin_count());
  EXPECT_EQ(KEYPIN_FOUND, keypin_check(rsa(1).b, ed(2).b));
  EXPECT_EQ(KEYPIN_FOUND, keypin_check(rsa(3).b, ed(3).b));
  // A mismatch here would mean that the replay had kept Ed25519 1 bound to RSA 1.
  EXPECT_EQ(KEYPIN_NOT_FOUND, keypin_check(rsa(4).b, ed(1).b));
}

}  // namespace
