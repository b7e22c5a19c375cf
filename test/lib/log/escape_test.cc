#include "lib/log/escape.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/malloc/malloc.h"

namespace {

struct esc_row {
  const char *name;
  std::string in;
  const char *want;
};

TEST(Escape, EscForLog) {
  const esc_row rows[] = {
      {"plain", "abc", "\"abc\""},
      {"empty", "", "\"\""},
      {"quote, newline and byte 1", "a\"b\n\x01", "\"a\\\"b\\n\\001\""},
      {"tab, return, apostrophe, backslash", "\t\r'\\",
       "\"\\t\\r\\'\\\\\""},
      {"DEL and high bytes", "\x7f\xff\xc3\xa9", "\"\\177\\377\\303\\251\""},
      {"printable edges", " ~", "\" ~\""},
  };
  for (const esc_row &r : rows) {
    SCOPED_TRACE(r.name);
    char *out = esc_for_log(r.in.c_str());
    EXPECT_STREQ(out, r.want);
    vek_free(out);
  }
  char *null_text = esc_for_log(nullptr);
  EXPECT_STREQ(null_text, "(null)");
  vek_free(null_text);
}

// Every byte within the length is written: a NUL does not end the text
// early (it would hide what follows it from the log).
TEST(Escape, EscForLogLenStopsAtLengthOnly) {
  char *out = esc_for_log_len("abcdef", 3);
  EXPECT_STREQ(out, "\"abc\"");
  vek_free(out);
  out = esc_for_log_len("ab\0cd", 5);
  EXPECT_STREQ(out, "\"ab\\000cd\"");
  vek_free(out);
  out = esc_for_log_len("\0\0", 2);
  EXPECT_STREQ(out, "\"\\000\\000\"");
  vek_free(out);
}

TEST(Escape, EscapedReplacesItsSlot) {
  const char *first = escaped("one");
  EXPECT_STREQ(first, "\"one\"");
  EXPECT_STREQ(escaped("two\n"), "\"two\\n\"");
  EXPECT_EQ(escaped(nullptr), nullptr);
}

// Each thread has its own slot: results of one thread are never overwritten
// by another's calls. Slots of ended threads are freed (LeakSanitizer
// checks at exit).
TEST(Escape, EscapedIsPerThread) {
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &mismatches] {
      std::string mine = "thread " + std::to_string(t);
      std::string want = "\"" + mine + "\"";
      for (int i = 0; i < 2000; ++i) {
        const char *e = escaped(mine.c_str());
        std::this_thread::yield();
        if (want != e)
          ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread &th : threads)
    th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
