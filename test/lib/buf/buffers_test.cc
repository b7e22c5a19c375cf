// Chunk sizing, the allocation counter, adding, draining, search, pull-up,
// copies and moves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/buf/buffers.h"
#include "lib/buf/buffers_st.h"
#include "support/buf_contents.h"
#include "support/log_capture.h"

namespace {

// Owns a buffer for one test and checks its invariants on the way out.
struct owned_buf {
  buf_t *buf;
  explicit owned_buf(buf_t *b = buf_new()) : buf(b) {}
  // Tests that falsify a length must restore it before this runs, since the check compares lengths
  // with the chunks. Copying is deleted below because two owners would free the same buffer.
  ~owned_buf() {
    if (buf)
      buf_assert_ok(buf);
    buf_free(buf);
  }
  owned_buf(const owned_buf &) = delete;
  owned_buf &operator=(const owned_buf &) = delete;
};

// Gives the full allocation of the chunks in list order: memlen counts only the data area, so 4048
// comes out as 4096.
std::vector<size_t> chunk_allocs(const buf_t *buf) {
  std::vector<size_t> out;
  for (const chunk_t *ch = buf->head; ch; ch = ch->next)
    out.push_back(ch->memlen + CHUNK_OVERHEAD);
  return out;
}

// Letters repeat every 26 bytes, and a shorter pattern is a prefix of a longer one, so bytes
// shifted by anything but a multiple of 26 show up in a comparison.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = char('a' + i % 26);
  return s;
}

// A buffer whose first chunk holds exactly 208 bytes, so data added after
// the first 208 bytes lands in a second chunk.
buf_t *buf_with_boundary(const std::string &text) {
  buf_t *buf = buf_new_with_capacity(0);  // 256-byte default chunks
  // A single add of 300 bytes would get one larger chunk, so the text goes in as two parts. The
  // first 200 bytes take a 256-byte chunk; of the other 100, 8 fill its tail and 92 open the
  // second chunk.
  size_t first = text.size() < 200 ? text.size() : 200;
  buf_add(buf, text.data(), first);
  buf_add(buf, text.data() + first, text.size() - first);
  return buf;
}

TEST(BufSizing, PreferredChunkSize) {
  struct row {
    const char *name;
    size_t want;
    size_t size;
  };
  // The size is the smallest doubling of 256 that holds the data plus 48 bytes of overhead, so 464
  // + 48 still fits 512. Past 65536 the doubling stops and the size is exact: 65489 + 48 = 65537.
  const row rows[] = {
      {"zero", 0, 256},          {"fits in 256", 208, 256},
      {"just over 256", 209, 512}, {"top of 512", 464, 512},
      {"default chunk", 4048, 4096}, {"just over default", 4049, 8192},
      {"below the cap", 65487, 65536}, {"at the cap", 65488, 65536},
      {"above the cap", 65489, 65537}, {"large", 1000000, 1000048},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(buf_preferred_chunk_size(r.want), r.size);
  }
}

// What each sequence of adds allocates, chunk by chunk, and what the
// process-wide counter says about it.
TEST(BufSizing, AllocationTable) {
  struct row {
    const char *name;
    size_t default_capacity;  // 0: buf_new
    std::vector<size_t> adds;
    std::vector<size_t> allocs;
    std::vector<size_t> lens;
  };
  // Free tail space is filled first, then the rest gets a chunk of its preferred size, at least
  // the default and at most 64k. After 65488 of 100000 bytes, 34512 remain; with overhead that
  // exceeds 32768, so the second chunk is also 65536. In the last row 198 bytes fill the head and
  // the other 302 take 512.
  const std::vector<row> rows = {
      {"empty add allocates nothing", 0, {0}, {}, {}},
      {"small add takes a default chunk", 0, {10}, {4096}, {10}},
      {"default chunk fills to 4048", 0, {4048}, {4096}, {4048}},
      {"5000 bytes take a preferred chunk", 0, {5000}, {8192}, {5000}},
      {"100000 bytes are capped at 64k", 0, {100000},
       {65536, 65536}, {65488, 34512}},
      {"a full tail starts a new chunk", 0, {4048, 1}, {4096, 4096},
       {4048, 1}},
      {"free tail space is used first", 0, {4000, 100}, {4096, 4096},
       {4048, 52}},
      {"small default chunks", 1, {10, 100}, {256}, {110}},
      {"small default, larger rest", 1, {10, 500}, {256, 512}, {208, 302}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The counter covers the whole process, so the test compares with its starting value and not
    // with zero. The inner scope frees the buffer before the final comparison.
    const size_t before = buf_get_total_allocation();
    {
      owned_buf b(r.default_capacity ? buf_new_with_capacity(r.default_capacity)
                                     : buf_new());
      std::string expect;
      for (size_t n : r.adds) {
        std::string s = pattern(n);
        EXPECT_EQ(buf_add(b.buf, s.data(), n), int(expect.size() + n));
        expect += s;
      }
      EXPECT_EQ(chunk_allocs(b.buf), r.allocs);
      EXPECT_EQ(buf_chunk_lens(b.buf), r.lens);
      size_t sum = 0;
      for (size_t a : r.allocs)
        sum += a;
      EXPECT_EQ(buf_allocation(b.buf), sum);
      EXPECT_EQ(buf_get_total_allocation(), before + sum);
      EXPECT_EQ(buf_contents(b.buf), expect);
    }
    EXPECT_EQ(buf_get_total_allocation(), before);
  }
}

TEST(BufBasics, DrainFreesChunksAsTheyEmpty) {
  owned_buf b;
  std::string s = pattern(100000);
  buf_add(b.buf, s.data(), s.size());
  const size_t allocated = buf_get_total_allocation();
  buf_drain(b.buf, 65488);  // exactly the head chunk
  EXPECT_EQ(buf_chunk_lens(b.buf), std::vector<size_t>{34512});
  EXPECT_EQ(buf_get_total_allocation(), allocated - 65536);
  char out[10];
  // The return value is what remains, 34512 - 10, not the number copied.
  EXPECT_EQ(buf_get_bytes(b.buf, out, 10), 34502);
  EXPECT_EQ(std::string(out, 10), s.substr(65488, 10));
  buf_drain(b.buf, 34502);
  EXPECT_EQ(b.buf->head, nullptr);
  EXPECT_EQ(b.buf->tail, nullptr);
  EXPECT_EQ(buf_slack(b.buf), 0u);
}

TEST(BufBasics, PrintfStringAndOldestStamp) {
  owned_buf b;
  EXPECT_EQ(buf_get_oldest_chunk_timestamp(b.buf, 1234), 0u);
  buf_add_string(b.buf, "GET ");
  buf_add_printf(b.buf, "/%s/%d", "vek", 42);
  EXPECT_EQ(buf_contents(b.buf), "GET /vek/42");
  EXPECT_EQ(buf_slack(b.buf), 4048u - 11u);
  const uint32_t stamp = b.buf->head->inserted_time;
  EXPECT_EQ(buf_get_oldest_chunk_timestamp(b.buf, stamp + 7), 7u);
  // The subtraction wraps like the stamps do.
  EXPECT_EQ(buf_get_oldest_chunk_timestamp(b.buf, stamp - 1), 0xffffffffu);
}

TEST(BufBasics, CopyIsByteExact) {
  owned_buf src(buf_with_boundary(pattern(300)));
  // Draining moves the head's data pointer 5 bytes into its memory; the copy must keep that gap as
  // well as the chunk sizes.
  buf_drain(src.buf, 5);
  const size_t before = buf_get_total_allocation();
  owned_buf copy(buf_copy(src.buf));
  EXPECT_EQ(buf_get_total_allocation(), before + buf_allocation(src.buf));
  EXPECT_EQ(buf_contents(copy.buf), buf_contents(src.buf));
  EXPECT_EQ(chunk_allocs(copy.buf), chunk_allocs(src.buf));
  EXPECT_EQ(copy.buf->head->data - copy.buf->head->mem, 5);
  EXPECT_EQ(copy.buf->head->inserted_time, src.buf->head->inserted_time);
  EXPECT_EQ(buf_get_default_chunk_size(copy.buf), 256u);

  buf_t *target = buf_new();
  buf_add_string(target, "old");
  // The old content is replaced, not appended to. The pointer goes in by address, so what it holds
  // after the call is what gets freed.
  EXPECT_EQ(buf_set_to_copy(&target, src.buf), 0);
  EXPECT_EQ(buf_contents(target), buf_contents(src.buf));
  buf_free(target);
}

// A chunk whose data starts at the very end of its memory is legal but
// should never happen, so the checker says so (once).
TEST(BufBasics, AssertOkWarnsAboutAnExhaustedChunk) {
  log_capture logs;
  owned_buf b;
  buf_add_string(b.buf, "x");
  chunk_t *head = b.buf->head;
  // Both lengths go to 0 too, so the totals still agree and the data position is the only oddity.
  head->data = head->mem + head->memlen;
  head->datalen = 0;
  b.buf->datalen = 0;
  buf_assert_ok(b.buf);
  EXPECT_TRUE(logs.has("Invariant violation in buf related to #15083"));
}

TEST(BufLimits, OversizedAddIsRefused) {
  log_capture logs;
  owned_buf b;
  buf_add_string(b.buf, "keep");
  EXPECT_EQ(buf_add(b.buf, "x", BUF_MAX_LEN), -1);
  // 4 + size_t(-1) would wrap to 3, so a plain check of the sum would let this through. The length
  // also exceeds the source string, so the refusal has to come before the copy.
  EXPECT_EQ(buf_add(b.buf, "x", size_t(-1)), -1);
  EXPECT_EQ(buf_contents(b.buf), "keep");
  // A length at the limit makes every further add a refusal.
  b.buf->datalen = BUF_MAX_LEN + 1;
  EXPECT_EQ(buf_add(b.buf, "x", 1), -1);
  EXPECT_TRUE(logs.has("!(buf->datalen > BUF_MAX_LEN)"));
  // Restore the true length for the destructor's check.
  b.buf->datalen = 4;
}

TEST(BufLines, GetLine) {
  struct row {
    const char *name;
    std::string input;
    size_t room;
    int result;
    size_t len_after;
    std::string line;
    size_t left;
  };
  // room is the output size on entry; on return it is the line length, or the size needed if the
  // output is too small. Result 1 means a line was taken, 0 that no newline is queued. In the
  // first row the line needs 4 bytes plus the terminating NUL, so room becomes 5, the result is -1
  // and the buffer keeps its 4 bytes.
  const std::vector<row> rows = {
      {"too small by one", "abc\n", 4, -1, 5, "", 4},
      {"exact room", "abc\n", 5, 1, 4, "abc\n", 0},
      {"no newline yet", "abc", 10, 0, 10, "", 3},
      {"first of two lines", "a\nbc\n", 10, 1, 2, "a\n", 3},
      {"empty line", "\nx", 10, 1, 1, "\n", 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    owned_buf b;
    buf_add(b.buf, r.input.data(), r.input.size());
    char out[16] = {'?'};
    size_t room = r.room;
    EXPECT_EQ(buf_get_line(b.buf, out, &room), r.result);
    EXPECT_EQ(room, r.len_after);
    if (r.result == 1) {
      EXPECT_EQ(std::string(out), r.line);
    }
    EXPECT_EQ(buf_datalen(b.buf), r.left);
  }
  owned_buf empty;
  size_t room = 5;
  char out[5];
  EXPECT_EQ(buf_get_line(empty.buf, out, &room), 0);
}

TEST(BufLines, LineAcrossChunks) {
  // The newline sits at offset 210 and the head ends at 207, so both the search and the copy cross
  // chunks.
  std::string text = pattern(210) + "\nrest";
  owned_buf b(buf_with_boundary(text));
  ASSERT_EQ(buf_chunk_lens(b.buf).size(), 2u);
  std::vector<char> out(300);
  size_t room = out.size();
  EXPECT_EQ(buf_get_line(b.buf, out.data(), &room), 1);
  EXPECT_EQ(room, 211u);
  EXPECT_EQ(std::string(out.data()), text.substr(0, 211));
  EXPECT_EQ(buf_contents(b.buf), "rest");
}

TEST(BufSearch, FindStringOffset) {
  // The first chunk holds bytes 0..207, the second the rest.
  std::string text = std::string(205, '.') + "needle" + std::string(10, '.') +
                     "nee";
  owned_buf b(buf_with_boundary(text));
  struct row {
    const char *name;
    std::string needle;
    int offset;
  };
  // The word needle covers 205 to 210, with nee in the first chunk and dle in the second. The text
  // also ends in nee at 221, where a longer needle runs out of data and must not match.
  const row rows[] = {
      {"split across chunks", "needle", 205},
      {"prefix at the very end", "needles", -1},
      {"short needle", "nee", 205},
      {"starts before the split", ".nee", 204},
      {"runs to the last chunk", "e....", 210},
      {"first byte", ".", 0},
      {"absent", "x", -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(buf_find_string_offset(b.buf, r.needle.data(), r.needle.size()),
              r.offset);
  }
  owned_buf empty;
  EXPECT_EQ(buf_find_string_offset(empty.buf, "a", 1), -1);
}

TEST(BufSearch, PeekStartsWith) {
  log_capture logs;
  owned_buf b(buf_with_boundary(std::string(206, 'x') + "GET /"));
  EXPECT_EQ(buf_peek_startswith(b.buf, ""), 1);
  EXPECT_EQ(buf_peek_startswith(b.buf, "xxxx"), 1);
  EXPECT_EQ(buf_peek_startswith(b.buf, "xxy"), 0);
  // The first 206 bytes are x, so 17 of them would match, yet a prefix longer than the function's
  // scratch array is refused and logged.
  EXPECT_EQ(buf_peek_startswith(b.buf, "xxxxxxxxxxxxxxxxx"), 0);  // 17
  EXPECT_TRUE(logs.has("!(clen > sizeof(tmp))"));
  owned_buf short_buf;
  buf_add_string(short_buf.buf, "GE");
  EXPECT_EQ(buf_peek_startswith(short_buf.buf, "GET"), 0);
}

TEST(BufPullup, Cases) {
  struct row {
    const char *name;
    size_t total;
    size_t drain;  // leaves space before the data of the head
    size_t want;
    size_t head_len;
    size_t head_alloc;
    size_t chunks;
  };
  // 300 bytes start as 208 + 92. Draining 100 leaves 108 + 92 = 200, which fits the 208-byte head
  // once its data is repacked. Pulling up 250 needs a 512-byte head and leaves 50 behind; pulling
  // up 300 empties the second chunk, which goes away.
  const row rows[] = {
      {"already contiguous", 300, 0, 100, 208, 256, 2},
      {"count lowered to length", 100, 0, 1000, 100, 256, 1},
      {"fits after repacking", 300, 100, 200, 200, 256, 1},
      {"head grows", 300, 0, 250, 250, 512, 2},
      {"whole buffer", 300, 0, 300, 300, 512, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string text = pattern(r.total);
    owned_buf b(buf_with_boundary(text));
    buf_drain(b.buf, r.drain);
    const char *head = nullptr;
    size_t len = 0;
    // What other buffers hold. Adding this buffer's new allocation at the end shows that replaced
    // and freed chunks were counted correctly.
    const size_t before = buf_get_total_allocation() - buf_allocation(b.buf);
    buf_pullup(b.buf, r.want, &head, &len);
    buf_assert_ok(b.buf);
    EXPECT_EQ(len, r.head_len);
    EXPECT_EQ(std::string(head, len), text.substr(r.drain, len));
    EXPECT_EQ(chunk_allocs(b.buf).front(), r.head_alloc);
    EXPECT_EQ(chunk_allocs(b.buf).size(), r.chunks);
    EXPECT_EQ(buf_contents(b.buf), text.substr(r.drain));
    EXPECT_EQ(buf_get_total_allocation(), before + buf_allocation(b.buf));
  }
  owned_buf empty;
  // Non-empty starting values prove that the empty case writes both outputs.
  const char *head = "x";
  size_t len = 9;
  buf_pullup(empty.buf, 10, &head, &len);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(len, 0u);
}

// A head with free space after its data takes the pulled bytes in place.
TEST(BufPullup, UsesFreeSpaceWithoutMoving) {
  owned_buf b(buf_new_with_capacity(0));
  std::string text = pattern(150);
  buf_add(b.buf, text.data(), 100);
  buf_drain(b.buf, 10);
  // The head still has 108 free bytes, so the next add would land there; a chunk added by hand
  // becomes the tail instead. Pulling up 120 then takes 30 bytes into that free space and leaves
  // 20.
  buf_add_chunk_with_capacity(b.buf, 10, 1);
  buf_add(b.buf, text.data() + 100, 50);
  ASSERT_EQ(buf_chunk_lens(b.buf), (std::vector<size_t>{90, 50}));
  const char *old_data = b.buf->head->data;
  const char *head = nullptr;
  size_t len = 0;
  buf_pullup(b.buf, 120, &head, &len);
  EXPECT_EQ(head, old_data);
  EXPECT_EQ(len, 120u);
  EXPECT_EQ(buf_chunk_lens(b.buf), (std::vector<size_t>{120, 20}));
  EXPECT_EQ(buf_contents(b.buf), text.substr(10));
}

TEST(BufMove, MoveAll) {
  owned_buf out(buf_with_boundary(pattern(250)));
  owned_buf in(buf_with_boundary(pattern(300)));
  const size_t allocated = buf_get_total_allocation();
  EXPECT_EQ(buf_move_all(out.buf, in.buf), 300);
  EXPECT_EQ(buf_get_total_allocation(), allocated);  // relinked, not copied
  EXPECT_EQ(buf_contents(out.buf), pattern(250) + pattern(300));
  EXPECT_EQ(in.buf->head, nullptr);
  EXPECT_EQ(buf_datalen(in.buf), 0u);
  EXPECT_EQ(buf_move_all(out.buf, in.buf), 0);
  EXPECT_EQ(buf_move_all(out.buf, nullptr), 0);

  // A destination without chunks has no tail to link after, so it is a case of its own.
  owned_buf empty;
  owned_buf src;
  buf_add_string(src.buf, "abc");
  EXPECT_EQ(buf_move_all(empty.buf, src.buf), 3);
  EXPECT_EQ(buf_contents(empty.buf), "abc");
}

TEST(BufMove, MoveAllRefusesOverflow) {
  log_capture logs;
  owned_buf out;
  owned_buf in;
  buf_add_string(out.buf, "a");
  buf_add_string(in.buf, "b");
  out.buf->datalen = BUF_MAX_LEN;  // pretend: only the length is checked
  // A refusal returns 0 just like a move from an empty source; the log and the untouched source
  // tell them apart.
  EXPECT_EQ(buf_move_all(out.buf, in.buf), 0);
  EXPECT_TRUE(logs.has("BUF_MAX_LEN - buf_in->datalen"));
  out.buf->datalen = 1;
  EXPECT_EQ(buf_contents(in.buf), "b");
}

TEST(BufMove, MoveToBuf) {
  owned_buf out;
  owned_buf in;
  std::string text = pattern(10000);
  buf_add(in.buf, text.data(), text.size());
  // flush goes in as the wanted count and comes out as what is still unmoved: 9000 wanted with
  // 4000 queued returns 4000 and leaves 5000.
  size_t flush = 6000;
  EXPECT_EQ(buf_move_to_buf(out.buf, in.buf, &flush), 6000);
  EXPECT_EQ(flush, 0u);
  flush = 9000;
  EXPECT_EQ(buf_move_to_buf(out.buf, in.buf, &flush), 4000);
  EXPECT_EQ(flush, 5000u);
  EXPECT_EQ(buf_contents(out.buf), text);
  EXPECT_EQ(buf_datalen(in.buf), 0u);
  EXPECT_EQ(buf_move_to_buf(out.buf, in.buf, &flush), 0);

  log_capture logs;
  // The source is empty here, so -1 instead of 0 shows that an excessive count is rejected first.
  flush = BUF_MAX_LEN + 1;
  EXPECT_EQ(buf_move_to_buf(out.buf, in.buf, &flush), -1);
}

}  // namespace
