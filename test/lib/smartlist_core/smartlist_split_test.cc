/*
 * Runs a table of texts, separators, flags and limits through the string splitter and compares
 * both the returned count and the pieces themselves.
 */
#include "lib/smartlist_core/smartlist_split.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

struct split_row {
  const char *name;
  const char *text;
  // Null splits at runs of blanks or tabs, so "a\t\tb" gives two pieces without any flag.
  const char *sep;
  int flags;
  // With 0 there is no limit. Otherwise the last piece allowed takes the rest unsplit: for 2,
  // "a,,b,c" gives "a", and after its one separator the rest ",b,c" stays whole, even when empty
  // pieces are dropped.
  int max;
  std::vector<std::string> pieces;
};

TEST(SmartlistSplit, Pieces) {
  const int TRIM = SPLIT_TRIM_SPACE, DROP = SPLIT_DROP_EMPTY;
  const split_row rows[] = {
      {"empty piece kept", "a,,b", ",", 0, 0, {"a", "", "b"}},
      {"empty piece dropped", "a,,b", ",", DROP, 0, {"a", "b"}},
      {"blank runs, dropped", "x  y ", nullptr, TRIM | DROP, 0, {"x", "y"}},
      {"blank runs, kept", "x  y ", nullptr, TRIM, 0, {"x", "y", ""}},
      {"tabs separate", "a\t\tb", nullptr, 0, 0, {"a", "b"}},
      {"max 1 takes everything", "a b", nullptr, 0, 1, {"a b"}},
      {"max 2", "a b c", nullptr, 0, 2, {"a", "b c"}},
      {"dropped piece does not count to max", ",a,b,c", ",", DROP, 2,
       {"a", "b,c"}},
      {"last piece keeps its separators", "a,,b,c", ",", DROP, 2,
       {"a", ",b,c"}},
      {"empty text", "", ",", 0, 0, {""}},
      {"empty text dropped", "", ",", DROP, 0, {}},
      {"trailing separator", "a,b,", ",", 0, 0, {"a", "b", ""}},
      {"trailing separator dropped", "a,b,", ",", DROP, 0, {"a", "b"}},
      {"trimmed pieces", " a , b ", ",", TRIM, 0, {"a", "b"}},
      {"trim never crosses start", "  ,x", ",", TRIM, 0, {"", "x"}},
      {"spaces removed", "a b,c  d", ",", SPLIT_REMOVE_SPACES, 0,
       {"ab", "cd"}},
      {"long separator", "a::b:c", "::", 0, 0, {"a", "b:c"}},
      {"separator only", ",", ",", 0, 0, {"", ""}},
  };
  for (const split_row &r : rows) {
    SCOPED_TRACE(r.name);
    smartlist_t *sl = smartlist_new();
    smartlist_add(sl, nullptr);  // pieces are appended after existing ones
    // The result counts only the pieces added, not the null already at index 0, which is also why
    // the loop below starts at 1.
    int n = smartlist_split_string(sl, r.text, r.sep, r.flags, r.max);
    EXPECT_EQ(n, static_cast<int>(r.pieces.size()));
    std::vector<std::string> got;
    for (int i = 1; i < smartlist_len(sl); ++i) {
      auto *piece = static_cast<char *>(smartlist_get(sl, i));
      got.emplace_back(piece);
      // The pieces are allocated for the caller and freeing the list does not release them, so
      // each is copied and then freed.
      vek_free(piece);
    }
    EXPECT_EQ(got, r.pieces);
    smartlist_free(sl);
  }
}

}  // namespace
