// Whole-file reads and writes, classification, lock files and mappings.
#include "lib/fs/files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "lib/fs/lockfile.h"
#include "lib/fs/mmap.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/log_capture.h"
#include "support/owned_strings.h"
#include "support/temp_dir.h"

namespace {

// Gives each test its own directory and log capture. The umask is pinned to 022 so that modes are
// predictable: a file made by put() gets 0666 & ~022 = 0644, which the planted tempfile test
// checks.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = umask(022); }
  void TearDown() override { umask(old_umask_); }

  // read_file_to_str as a std::string; "<null>" for NULL.
  std::string read(const std::string &path, int flags,
                   struct stat *st = nullptr) {
    // take() frees the buffer and copies only up to the first NUL, so contents with embedded NULs
    // need a direct call to read_file_to_str.
    return take(read_file_to_str(path.c_str(), flags, st));
  }

  temp_dir dir_;
  log_capture logs_;
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, FileStatusClassifiesEachKind) {
  mkdir(dir_.sub("d").c_str(), 0700);
  dir_.put("empty", "");
  dir_.put("full", "x");
  mkfifo(dir_.sub("fifo").c_str(), 0600);
  // The target is relative and resolves from the link's own directory, so it names the "full" file
  // made above.
  symlink("full", dir_.sub("link").c_str());
  struct row {
    const char *name;
    std::string path;
    file_status_t want;
  };
  // Kinds other than directories count as files, and a regular file without bytes has its own
  // status. A path that does not exist is "missing", while an empty path is an error.
  const row rows[] = {
      {"directory", dir_.sub("d"), FILE_STATUS_DIR},
      {"empty file", dir_.sub("empty"), FILE_STATUS_EMPTY},
      {"file", dir_.sub("full"), FILE_STATUS_FILE},
      {"fifo counts as a file", dir_.sub("fifo"), FILE_STATUS_FILE},
      {"link is followed", dir_.sub("link"), FILE_STATUS_FILE},
      {"missing", dir_.sub("nope"), FILE_STATUS_MISSING},
      {"empty path", "", FILE_STATUS_ERROR},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.want, file_status(r.path.c_str()));
  }
  // A null path is an error like the empty one, not a missing file.
  EXPECT_EQ(FILE_STATUS_ERROR, file_status(nullptr));
  EXPECT_TRUE(is_file(FILE_STATUS_EMPTY));
  EXPECT_FALSE(is_file(FILE_STATUS_DIR));
  EXPECT_TRUE(is_dir(FILE_STATUS_DIR));
}

TEST_F(FilesTest, TextModeDropsCarriageReturnsBinaryKeepsThem) {
  std::string p = dir_.put("crlf", std::string("a\r\nb"));
  struct stat st;
  EXPECT_EQ("a\nb", read(p, 0, &st));
  // st_size is set to the length after the carriage return is dropped, 3, not the 4 bytes on disk.
  // Callers can thus use it as the length of the returned buffer.
  EXPECT_EQ(3, st.st_size);
  EXPECT_EQ("a\r\nb", read(p, READ_FILE_BINARY, &st));
  EXPECT_EQ(4, st.st_size);
}

TEST_F(FilesTest, BinaryReadKeepsNulBytes) {
  // The explicit length keeps all 3 bytes; built from the literal alone, the string would stop
  // after "a".
  std::string data("a\0b", 3);
  std::string p = dir_.put("nul", data);
  struct stat st;
  char *s = read_file_to_str(p.c_str(), READ_FILE_BINARY, &st);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(data, std::string(s, static_cast<size_t>(st.st_size)));
  vek_free(s);
}

TEST_F(FilesTest, MissingFileLogsAtInfoOnlyWhenAllowed) {
  std::string p = dir_.sub("missing");
  // Cleared so that ENOENT below must come from this read, and must still be set after the
  // function has logged.
  errno = 0;
  // The allowed read comes first because logs_ keeps every message: after the second read, the
  // check that no warning exists would fail.
  EXPECT_EQ("<null>", read(p, READ_FILE_MISSING_OK));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_TRUE(logs_.has(LOG_INFO, "Could not open \"" + p + "\": "));
  EXPECT_FALSE(logs_.has(LOG_WARN, "Could not open"));

  EXPECT_EQ("<null>", read(p, 0));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_TRUE(logs_.has(LOG_WARN, "Could not open \"" + p + "\": "));
}

TEST_F(FilesTest, FifoIsReadToItsEndUpToOneMebibyteWithCarriageReturns) {
  std::string p = dir_.sub("fifo");
  ASSERT_EQ(0, mkfifo(p.c_str(), 0600));
  // The writer sees EPIPE once the reader stops at its limit.
  struct sigaction ign = {}, old = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  // Opening a FIFO for writing blocks until someone opens it for reading, so the writer needs its
  // own thread.
  std::thread writer([&] {
    int fd = open(p.c_str(), O_WRONLY);
    // Each chunk is 3 + 65536 = 65539 bytes. Twenty of them offer 1310780 bytes, more than the
    // 1048576 the reader accepts.
    std::string chunk = "a\r\n" + std::string(65536, 'x');
    for (int i = 0; i < 20; ++i) {
      if (write(fd, chunk.data(), chunk.size()) < 0)
        break;
    }
    close(fd);
  });
  struct stat st;
  std::string got = read(p, 0, &st);
  writer.join();
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(1048576u, got.size());
  // st_size carries the number of bytes returned, here the limit itself.
  EXPECT_EQ(1048576, st.st_size);
  // Flags are 0, yet the carriage return stays: the text mode conversion seen with regular files
  // is not applied to a FIFO.
  EXPECT_EQ("a\r\nxx", got.substr(0, 5));
}

TEST_F(FilesTest, ReadUntilEofStopsAtTheLimit) {
  int fds[2];
  ASSERT_EQ(0, vek_pipe_cloexec(fds));
  EXPECT_EQ(FD_CLOEXEC, fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  std::string data(3000, 'q');
  // 3000 bytes fit in the pipe, so this write finishes with nobody reading yet.
  ASSERT_EQ(3000, write(fds[1], data.data(), data.size()));
  close(fds[1]);
  size_t len = 0;
  // Going over the limit cuts the data instead of failing: 2500 of the 3000 bytes come back. The
  // strlen check shows that a terminator follows them.
  char *s = read_file_to_str_until_eof(fds[0], 2500, &len);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(2500u, len);
  EXPECT_EQ(2500u, strlen(s));
  vek_free(s);
  close(fds[0]);

  errno = 0;
  // Such a large limit is refused with EINVAL, and null is returned.
  EXPECT_EQ(nullptr, read_file_to_str_until_eof(0, SIZE_MAX / 2, &len));
  EXPECT_EQ(EINVAL, errno);
}

TEST_F(FilesTest, WriteReplacesAtomicallyWithMode0600) {
  std::string p = dir_.put("target", "old contents");
  chmod(p.c_str(), 0644);
  ASSERT_EQ(0, write_str_to_file(p.c_str(), "new", 0));
  EXPECT_EQ("new", slurp(p));
  // The old 0644 is not carried over, because the target is replaced by a new file and not
  // rewritten in place.
  EXPECT_EQ(0600, mode_of(p));
  // mode_of gives -1 for a path that does not exist, so this shows that no temporary file is left
  // behind.
  EXPECT_EQ(-1, mode_of(p + ".tmp"));
}

// A stale temporary file with a wide mode, or a link planted where the
// temporary file goes, must not receive the data.
TEST_F(FilesTest, PlantedTempfileCannotTakeTheWrite) {
  std::string p = dir_.sub("target");
  std::string victim = dir_.put("victim", "precious");
  struct row {
    const char *name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*plant)(const std::string &tmp, const std::string &victim);
  };
  const row rows[] = {
      {"symlink to another file",
       [](const std::string &tmp, const std::string &v) {
         symlink(v.c_str(), tmp.c_str());
       }},
      {"stale file with mode 0666",
       [](const std::string &tmp, const std::string &) {
         int fd = open(tmp.c_str(), O_WRONLY | O_CREAT, 0666);
         // The umask of 022 cuts the mode given to open down to 0644, so the wide mode has to be
         // set separately.
         fchmod(fd, 0666);
         close(fd);
       }},
      {"dangling symlink",
       [](const std::string &tmp, const std::string &) {
         symlink("/nonexistent/vek-test", tmp.c_str());
       }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Each row puts something different at the temporary name, and all must end alike: a 0600
    // target with the data, nothing at the temporary name and the victim unchanged.
    r.plant(p + ".tmp", victim);
    ASSERT_EQ(0, write_str_to_file(p.c_str(), "data", 0));
    EXPECT_EQ("data", slurp(p));
    EXPECT_EQ(0600, mode_of(p));
    // mode_of uses lstat, so a link left here would be noticed even if it pointed nowhere.
    EXPECT_EQ(-1, mode_of(p + ".tmp"));
    EXPECT_EQ("precious", slurp(victim));
    EXPECT_EQ(0644, mode_of(victim));
    // Lets the next row start without a target, so its checks cannot pass on this row's result.
    unlink(p.c_str());
  }
}

TEST_F(FilesTest, TempfileThatCannotBeReplacedFailsTheWrite) {
  std::string p = dir_.put("target", "old");
  // A directory can be neither unlinked nor opened for writing, so it blocks the temporary name.
  // The write must then fail with the old target intact.
  ASSERT_EQ(0, mkdir((p + ".tmp").c_str(), 0700));
  EXPECT_EQ(-1, write_str_to_file(p.c_str(), "new", 0));
  EXPECT_EQ("old", slurp(p));
  EXPECT_TRUE(logs_.has(
      LOG_WARN, "Couldn't open \"" + p + ".tmp\" (" + p + ") for writing: "))
      << logs_.dump();
}

TEST_F(FilesTest, AbortKeepsTheOldTargetAndRemovesTheTempfile) {
  std::string p = dir_.put("target", "old");
  open_file_t *handle = nullptr;
  int fd = start_writing_to_file(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600,
                                 &handle);
  ASSERT_GE(fd, 0);
  ASSERT_NE(nullptr, handle);
  ASSERT_EQ(3, write(fd, "new", 3));
  // Until the handle is finished or aborted, the new bytes exist only under the temporary name.
  EXPECT_EQ("new", slurp(p + ".tmp"));
  // Aborting returns 0 on success and drops the temporary file, so "old" was never at risk.
  EXPECT_EQ(0, abort_writing_to_file(handle));
  EXPECT_EQ("old", slurp(p));
  EXPECT_EQ(-1, mode_of(p + ".tmp"));
}

TEST_F(FilesTest, StdioWriteCommitsOnFinish) {
  std::string p = dir_.sub("stdio");
  open_file_t *handle = nullptr;
  FILE *f = start_writing_to_stdio_file(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                        0600, &handle);
  ASSERT_NE(nullptr, f);
  // The handle already has a stream, and asking again returns that one instead of opening a
  // second.
  EXPECT_EQ(f, fdopen_file(handle));
  fprintf(f, "n=%d\n", 42);
  // Nothing appears at the final path before the finish call, so a reader cannot see half a file.
  EXPECT_EQ(-1, mode_of(p));
  // The text may still be in the stdio buffer, so finishing has to flush it before the target is
  // put in place.
  EXPECT_EQ(0, finish_writing_to_file(handle));
  EXPECT_EQ("n=42\n", slurp(p));
}

TEST_F(FilesTest, StartWritingInMissingDirectoryFails) {
  std::string p = dir_.sub("no/such/file");
  // Starts as a non-null junk value, so the null check below proves that the failing call cleared
  // it.
  open_file_t *handle = reinterpret_cast<open_file_t *>(&handle);
  EXPECT_EQ(
      -1, start_writing_to_file(p.c_str(), O_WRONLY | O_CREAT, 0600, &handle));
  EXPECT_EQ(nullptr, handle);
  EXPECT_TRUE(logs_.has(LOG_WARN, "for writing: "));
}

TEST_F(FilesTest, NewFileRefusesAnExistingPath) {
  std::string p = dir_.put("exists", "keep");
  EXPECT_EQ(-1, write_bytes_to_new_file(p.c_str(), "zz", 2, 0));
  EXPECT_EQ("keep", slurp(p));
  // The opened name and the final name are the same here because this function writes straight to
  // the path. With a temporary file the first one would end in ".tmp".
  EXPECT_TRUE(logs_.has(LOG_WARN, "Couldn't open \"" + p + "\" (" + p +
                                      ") for writing: File exists"))
      << logs_.dump();

  std::string fresh = dir_.sub("fresh");
  EXPECT_EQ(0, write_bytes_to_new_file(fresh.c_str(), "zz", 2, 0));
  EXPECT_EQ("zz", slurp(fresh));
  EXPECT_EQ(0600, mode_of(fresh));
}

TEST_F(FilesTest, AppendCreatesThenAppends) {
  std::string p = dir_.sub("log");
  EXPECT_EQ(0, append_bytes_to_file(p.c_str(), "ab", 2, 0));
  EXPECT_EQ(0, append_bytes_to_file(p.c_str(), "cd", 2, 1));
  EXPECT_EQ("abcd", slurp(p));
  // The mode comes from the first call, which created the file; the second only adds bytes.
  EXPECT_EQ(0600, mode_of(p));
}

TEST_F(FilesTest, ChunksAreWrittenInOrderWithAndWithoutTempfile) {
  sized_chunk_t c1 = {"one,", 4}, c2 = {"two", 3};
  smartlist_t *chunks = smartlist_new();
  // The chunks live on the stack and the list only points at them, so they must outlive it and are
  // not freed with it.
  smartlist_add(chunks, &c1);
  smartlist_add(chunks, &c2);
  for (int no_tempfile : {0, 1}) {
    SCOPED_TRACE(no_tempfile);
    // The old text is 24 characters and the new one 7. Writing in place without truncating would
    // leave a tail of the old text.
    std::string p = dir_.put("chunks", "previous longer contents");
    EXPECT_EQ(0, write_chunks_to_file(p.c_str(), chunks, 0, no_tempfile));
    EXPECT_EQ("one,two", slurp(p));
    EXPECT_EQ(-1, mode_of(p + ".tmp"));
  }
  smartlist_free(chunks);
}

TEST_F(FilesTest, WriteIfNotEqualLeavesAnEqualFileAlone) {
  std::string p = dir_.put("same", "text");
  struct stat before, after;
  ASSERT_EQ(0, stat(p.c_str(), &before));
  EXPECT_EQ(0, write_str_to_file_if_not_equal(p.c_str(), "text"));
  ASSERT_EQ(0, stat(p.c_str(), &after));
  // Replacing the file through a temporary one would give the path another inode, so the same
  // number shows that it was left alone.
  EXPECT_EQ(before.st_ino, after.st_ino);

  EXPECT_EQ(0, write_str_to_file_if_not_equal(p.c_str(), "other"));
  EXPECT_EQ("other", slurp(p));
  // A file that is not there counts as different and is created.
  std::string fresh = dir_.sub("fresh");
  EXPECT_EQ(0, write_str_to_file_if_not_equal(fresh.c_str(), "x"));
  EXPECT_EQ("x", slurp(fresh));
}

TEST_F(FilesTest, RenameAndTouch) {
  std::string a = dir_.put("a", "1");
  std::string b = dir_.put("b", "2");
  // The target already exists and is overwritten by the rename, and the source name is gone
  // afterwards.
  EXPECT_EQ(0, replace_file(a.c_str(), b.c_str()));
  EXPECT_EQ("1", slurp(b));
  EXPECT_EQ(-1, mode_of(a));
  // Sets both times to 1000 seconds after the epoch. Any current time is later, so the test needs
  // no sleep to see the change.
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  utimensat(AT_FDCWD, b.c_str(), old_times, 0);
  EXPECT_EQ(0, touch_file(b.c_str()));
  struct stat st;
  ASSERT_EQ(0, stat(b.c_str(), &st));
  EXPECT_GT(st.st_mtime, 1000);
  // Touching does not create a file that is missing.
  EXPECT_EQ(-1, touch_file(dir_.sub("missing").c_str()));
  EXPECT_EQ(0, vek_unlink(b.c_str()));
}

TEST_F(FilesTest, OpenCloexecSetsTheFlag) {
  std::string p = dir_.put("f", "x");
  int fd = vek_open_cloexec(p.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  // Without this flag the descriptor would stay open in programs started through exec.
  EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  FILE *f = vek_fopen_cloexec(p.c_str(), "r");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(FD_CLOEXEC, fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  fclose(f);
  EXPECT_EQ(nullptr, vek_fopen_cloexec(dir_.sub("missing").c_str(), "r"));
}

TEST_F(FilesTest, SecondLockerIsToldTheLockIsHeldWithoutALogLine) {
  std::string p = dir_.sub("lock");
  int locked = -1;
  vek_lockfile_t *lock = vek_lockfile_lock(p.c_str(), 0, &locked);
  ASSERT_NE(nullptr, lock);
  EXPECT_EQ(0, locked);
  EXPECT_EQ(0600, mode_of(p));

  // flock conflicts between open file descriptions, as between processes.
  EXPECT_EQ(nullptr, vek_lockfile_lock(p.c_str(), 0, &locked));
  // The result is null for every failure; locked tells them apart. It is 1 when someone else holds
  // the lock and 0 when, as at the end of this test, the file could not be opened.
  EXPECT_EQ(1, locked);
  EXPECT_FALSE(logs_.has(LOG_WARN, "Couldn't lock")) << logs_.dump();

  vek_lockfile_unlock(lock);
  EXPECT_TRUE(logs_.has(LOG_INFO, "Unlocking \"" + p + "\""));
  // Succeeds at once because the unlock above released the lock.
  lock = vek_lockfile_lock(p.c_str(), 1, &locked);
  ASSERT_NE(nullptr, lock);
  EXPECT_EQ(0, locked);
  vek_lockfile_unlock(lock);

  EXPECT_EQ(nullptr, vek_lockfile_lock(dir_.sub("no/dir").c_str(), 0, &locked));
  EXPECT_EQ(0, locked);
  EXPECT_TRUE(logs_.has(LOG_WARN, "for locking: "));
}

TEST_F(FilesTest, MmapMapsWholeFilesAndRefusesEmptyOnes) {
  std::string p = dir_.put("doc", "mapped bytes");
  vek_mmap_t *m = vek_mmap_file(p.c_str());
  ASSERT_NE(nullptr, m);
  // The size is the file's 12 bytes with no terminator counted, so the string is built from data
  // and size together.
  EXPECT_EQ(12u, m->size);
  EXPECT_EQ("mapped bytes", std::string(m->data, m->size));
  EXPECT_EQ(0, vek_munmap_file(m));
  // Unmapping null does nothing and counts as success.
  EXPECT_EQ(0, vek_munmap_file(nullptr));

  std::string empty = dir_.put("empty", "");
  errno = 0;
  EXPECT_EQ(nullptr, vek_mmap_file(empty.c_str()));
  // Both failures return null, and errno separates them: ERANGE for an empty file, ENOENT for a
  // missing one.
  EXPECT_EQ(ERANGE, errno);
  EXPECT_TRUE(
      logs_.has(LOG_INFO, "File \"" + empty + "\" is empty. Ignoring."));

  errno = 0;
  EXPECT_EQ(nullptr, vek_mmap_file(dir_.sub("missing").c_str()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_TRUE(logs_.has(LOG_INFO, "for mmap(): "));
}

}  // namespace
