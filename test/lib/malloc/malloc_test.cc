/*
 * The allocation wrappers are tested at their edges: zero sizes, null pointers, zero filling,
 * copying, wiping, and sizes that must end the process. Blocks are passed from call to call and
 * released with vek_free, which also nulls the variable it is given. The fatal cases run in child
 * processes through death tests. The mapping tests fork for real, to see what a child finds in a
 * page the parent has written.
 */
#include "lib/malloc/malloc.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Malloc, ZeroSizesStillYieldLiveBlocks) {
  void *p = vek_malloc(0);
  ASSERT_NE(nullptr, p);
  // realloc(p, 0) may free P and return null; ours keeps a live block.
  p = vek_realloc(p, 0);
  ASSERT_NE(nullptr, p);
  // Each resize takes over the block from the call before, so only the last pointer is freed.
  p = vek_reallocarray(p, 0, 16);
  ASSERT_NE(nullptr, p);
  vek_free(p);
  EXPECT_EQ(nullptr, p);
  vek_free(p);  // null is accepted
}

TEST(Malloc, ZeroingAndArrays) {
  auto *z = static_cast<unsigned char *>(vek_malloc_zero(64));
  auto *c = static_cast<unsigned char *>(vek_calloc(8, 8));
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(0, z[i]);
    EXPECT_EQ(0, c[i]);
  }
  auto *r = static_cast<int *>(vek_reallocarray(nullptr, 4, sizeof(int)));
  // Index 3 is the last element of the first array, so its value shows that growing from 4 to 1000
  // elements copied the old contents in full.
  r[3] = 17;
  r = static_cast<int *>(vek_reallocarray(r, 1000, sizeof(int)));
  EXPECT_EQ(17, r[3]);
  vek_free(z);
  vek_free(c);
  vek_free(r);
}

TEST(Malloc, Duplicates) {
  struct Row {
    const char *name;
    const char *src;
    size_t n;
    const char *expected;
  };
  const Row rows[] = {
      {"shorter than n", "abc", 10, "abc"},
      {"cut at n", "abc", 2, "ab"},
      {"n zero", "abc", 0, ""},
      {"exact", "abc", 3, "abc"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // For "abc" with n = 10 the block has 11 bytes, and the loop below expects zeros at indexes 3
    // to 10.
    char *dup = vek_strndup(row.src, row.n);
    EXPECT_STREQ(row.expected, dup);
    // The block is n + 1 bytes, zero-filled after the text.
    for (size_t i = strlen(row.expected); i <= row.n; ++i)
      EXPECT_EQ('\0', dup[i]);
    vek_free(dup);
  }
  char *s = vek_strdup("hello");
  EXPECT_STREQ("hello", s);
  vek_free(s);
  // The zero in the middle would cut the copy short if it were made as a string.
  const char bytes[] = {'a', '\0', 'b'};
  void *m = vek_memdup(bytes, 3);
  EXPECT_EQ(0, memcmp(bytes, m, 3));
  vek_free(m);
  char *t = static_cast<char *>(vek_memdup_nulterm(bytes, 0));
  EXPECT_STREQ("", t);
  vek_free(t);
  // The terminator is added after the two copied bytes; the source has 'z' at that place.
  t = static_cast<char *>(vek_memdup_nulterm("xyz", 2));
  EXPECT_STREQ("xy", t);
  vek_free(t);
}

TEST(Malloc, WipeAndFree) {
  unsigned char buf[16];
  memset(buf, 0x55, sizeof(buf));
  memwipe(buf, 0xAA, 8);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(0xAA, buf[i]);
  // The first byte past the wiped length must keep its old value.
  EXPECT_EQ(0x55, buf[8]);
  memwipe(nullptr, 0, 0);  // length 0 accepts a null block
  char *secret = vek_strdup("password");
  vek_str_wipe_and_free(secret);
  // The freed block cannot be read, so the test can check only that the pointer was nulled, not
  // that the text was overwritten.
  EXPECT_EQ(nullptr, secret);
  vek_str_wipe_and_free(secret);
}

TEST(MallocDeathTest, SizeAndOverflowChecks) {
  struct Row {
    const char *name;
    void (*call)();
    const char *pattern;
  };
  // The checks use <, so the ceiling itself is already rejected; memdup_nulterm compares with
  // ceiling + 1 and is therefore called with one more. The calloc product 2^32 * 2^32 is 2^64,
  // which wraps to 0 in a 64-bit size_t and would look like an empty request without the
  // multiplication check.
  const Row rows[] = {
      {"malloc at ceiling", [] { (void)vek_malloc(SIZE_T_CEILING); },
       "Raw assertion failed in .*: size < SIZE_T_CEILING\n"},
      {"realloc at ceiling",
       [] { (void)vek_realloc(nullptr, SIZE_T_CEILING); },
       ": size < SIZE_T_CEILING\n"},
      {"calloc overflow",
       [] { (void)vek_calloc(size_t(1) << 32, size_t(1) << 32); },
       ": size_mul_check\\(nmemb, size\\)\n"},
      {"reallocarray overflow",
       [] { (void)vek_reallocarray(nullptr, SIZE_MAX / 2, 3); },
       ": size_mul_check\\(sz1, sz2\\)\n"},
      {"strndup at ceiling",
       [] { (void)vek_strndup("a", SIZE_T_CEILING); },
       ": n < SIZE_T_CEILING\n"},
      {"memdup_nulterm past ceiling",
       [] { (void)vek_memdup_nulterm("a", SIZE_T_CEILING + 1); },
       ": len < SIZE_T_CEILING\\+1\n"},
      {"memwipe null",
       [] { memwipe(nullptr, 0, 1); },
       "Assertion mem != \\(\\(void \\*\\)0\\) failed; aborting"},
      {"memwipe huge",
       [] {
         // One byte is enough, because the size assertion must fire before anything is written.
         char c;
         memwipe(&c, 0, SIZE_T_CEILING);
       },
       "Assertion sz < \\(\\(size_t\\)\\(0x7fffffffffffffff-16\\)\\) failed"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_DEATH(row.call(), row.pattern);
  }
}

TEST(MapAnon, NoInheritHidesPagesFromChildren) {
  const size_t sz = size_t(sysconf(_SC_PAGESIZE));
  // An arbitrary start value, so the checks below prove that the call filled in the result.
  unsigned inherit = 99;
  auto *page = static_cast<unsigned char *>(
      vek_mmap_anonymous(sz, ANON_PRIVATE | ANON_NOINHERIT, &inherit));
  ASSERT_NE(nullptr, page);
  ASSERT_TRUE(inherit == INHERIT_RES_ZERO || inherit == INHERIT_RES_NONE)
      << inherit;
  page[0] = 0x42;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, which skips the exit handlers and stdio buffers it inherited
  // from the test process.
  if (pid == 0) {
    // With WIPEONFORK the child reads zeros; with DONTFORK the page is
    // gone and the read faults.
    _exit(page[0] == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  if (inherit == INHERIT_RES_ZERO) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    // A child killed by the fault has not exited normally, so WIFEXITED is false and the condition
    // fails as wanted.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Hiding the page from the child must not disturb the parent's copy.
  EXPECT_EQ(0x42, page[0]);
  vek_munmap_anonymous(page, sz);
  vek_munmap_anonymous(nullptr, sz);
}

TEST(MapAnon, PlainMappingIsKept) {
  const size_t sz = size_t(sysconf(_SC_PAGESIZE));
  unsigned inherit = 99;
  void *page = vek_mmap_anonymous(sz, ANON_PRIVATE, &inherit);
  EXPECT_EQ(INHERIT_RES_KEEP, inherit);
  vek_munmap_anonymous(page, sz);
}

}  // namespace
