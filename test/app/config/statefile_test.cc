// The state file: a fresh state written at load, the header and key order,
// unknown and obsolete lines, broken files moved aside, the save schedule
// and the transport lines.
#include <filesystem>
#include <limits>
#include <sstream>
#include <vector>

#include "app/config/statefile.h"
#include "app/config/statefile_internal.h"
#include "files_test_util.h"
#include "lib/confmgt/confmgt.h"
#include "lib/net/address.h"
#include "support/config_lines.h"

namespace {

// Puts a "state" file into a scratch directory, or leaves it out, runs the load and save calls on
// it and checks the return values, the captured log and the bytes on disk. The loaded state is one
// global object reached through get_or_state(), so a load has to come before anything that touches
// it, and TearDown frees it before the base fixture is torn down. Saving takes two steps: a due
// time is set on the state, then or_state_save() is handed a clock value and writes only once that
// time is reached.
struct StateFile : scratch_options_fixture {
  void TearDown() override {
    or_state_free_all();
    scratch_options_fixture::TearDown();
  }
  std::string state_path() const { return dir.sub("state"); }
  // The keys of the non-comment lines, in file order.
  static std::vector<std::string> keys_of(const std::string &text) {
    // A line without a blank counts as a key as a whole, since find() then returns npos and
    // substr() takes everything. Repeated keys stay repeated.
    std::vector<std::string> keys;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#')
        keys.push_back(line.substr(0, line.find(' ')));
    }
    return keys;
  }
};

TEST_F(StateFile, MissingFileIsWrittenAtOnceWithHeader) {
  ASSERT_EQ(0, or_state_load());
  ASSERT_TRUE(or_state_loaded());
  const std::string text = slurp(state_path());
  EXPECT_EQ(0u, text.find("# Vek state file last generated on "));
  EXPECT_NE(std::string::npos,
            text.find(" local time\n# Other times below are in UTC\n"
                      "# You *do not* need to edit this file.\n\n"));
  // The leading newline in the search text pins the key to the start of a line, so a match inside
  // a comment or a value does not count.
  EXPECT_NE(std::string::npos, text.find("\nVekVersion Vek 0."));
  EXPECT_NE(std::string::npos, text.find("\nLastWritten "));
  // A client then writes only when marked dirty.
  EXPECT_EQ(std::numeric_limits<time_t>::max(), get_or_state()->next_write);
  EXPECT_FALSE(did_last_state_file_write_fail());
}

TEST_F(StateFile, KeysSortedUnknownKeptObsoleteDropped) {
  // The keys are out of order on purpose, and "10 minutes" has to come back as plain seconds, 10 *
  // 60 = 600.
  dir.put("state",
          "Guard in=x rsa_id=AAAA\n"
          "CircuitBuildTimeBin 100 3\n"
          "EntryGuard old 0000\n"
          "TotalBuildTimes 3\n"
          "AccountingSecondsActive 10 minutes\n"
          "SomeFutureKey hello\n");
  ASSERT_EQ(0, or_state_load());
  // A due time of 0 lies before the current clock, so the next save writes. Without it next_write
  // would still be at its maximum and the file would stay as it was put.
  or_state_mark_dirty(get_or_state(), 0);
  ASSERT_EQ(0, or_state_save(time(nullptr)));
  const std::string text = slurp(state_path());
  // Known keys are sorted and unknown ones follow them: sorted in with the rest, SomeFutureKey
  // would stand between LastWritten and TotalBuildTimes. LastWritten and VekVersion are not in the
  // input; the save adds them.
  const std::vector<std::string> expect = {
      "AccountingSecondsActive", "CircuitBuildTimeBin", "Guard",
      "LastWritten", "TotalBuildTimes", "VekVersion", "SomeFutureKey"};
  EXPECT_EQ(expect, keys_of(text));
  EXPECT_EQ(std::string::npos, text.find("EntryGuard"));
  EXPECT_NE(std::string::npos, text.find("SomeFutureKey hello\n"));
  EXPECT_NE(std::string::npos, text.find("AccountingSecondsActive 600\n"));
}

// Unknown lines come back from a save exactly as they were read, whatever
// their values hold: a quoted newline stays inside its value, a trailing
// backslash does not swallow the next line.
TEST_F(StateFile, UnknownLinesReadBackAsWritten) {
  // After the C++ escapes the file holds a backslash and an n inside the first value, and two
  // backslashes at the end of the second, which read back as one. The fourth key itself ends in a
  // backslash and has an empty value.
  dir.put("state",
          "FutureKey \"two\\nlines\"\n"
          "Ends \"back\\\\\"\n"
          "Padded \"  blanks  \"\n"
          "Odd\\ \"\"\n"
          // A known key beside them: a build-time history the model keeps.
          "TotalBuildTimes 3\n"
          "CircuitBuildTimeBin 5 3\n");
  ASSERT_EQ(0, or_state_load());
  const std::vector<kv> want = {{"FutureKey", "two\nlines"},
                                {"Ends", "back\\"},
                                {"Padded", "  blanks  "},
                                {"Odd\\", ""}};
  // Checked before the save as well, so that a parsing fault is told apart from a writing fault.
  // The known keys must not show up in this list.
  EXPECT_EQ(want, to_kv(get_or_state()->ExtraLines));
  or_state_mark_dirty(get_or_state(), 0);
  ASSERT_EQ(0, or_state_save(time(nullptr)));
  // Dropping the state makes the second load start from the file, so the comparison below cannot
  // pass on what was still in memory.
  or_state_free_all();
  ASSERT_EQ(0, or_state_load());
  EXPECT_EQ(want, to_kv(get_or_state()->ExtraLines));
  EXPECT_EQ(3, get_or_state()->TotalBuildTimes);
}

TEST_F(StateFile, BrokenFileIsMovedAsideAndReplaced) {
  dir.put("state", "AccountingSecondsActive not-a-number\n");
  // With suffix 0 in use, the broken file has to go to the next free one, state.1, and the older
  // copy must survive.
  dir.put("state.0", "taken\n");
  ASSERT_EQ(0, or_state_load());
  EXPECT_EQ("AccountingSecondsActive not-a-number\n",
            slurp(dir.sub("state.1")));
  EXPECT_TRUE(logs.has("Moving it aside to \"" + dir.sub("state.1")));
  EXPECT_EQ("taken\n", slurp(dir.sub("state.0")));
  // The fresh state is already on disk here although the test never called a save; the load wrote
  // it.
  EXPECT_EQ(0u, slurp(state_path()).find("# Vek state file"));
}

// A state written in our future means that our clock is behind.
TEST_F(StateFile, FutureLastWrittenReportsOurClockBehind) {
  dir.put("state", "LastWritten 2999-01-01 00:00:00\n");
  ASSERT_EQ(0, or_state_load());
  EXPECT_TRUE(logs.has(LOG_WARN, "local state file"));
  EXPECT_TRUE(logs.has(LOG_WARN, "It seems that our clock is behind"));
}

TEST_F(StateFile, TooManyBrokenCopiesDiscardsTheFile) {
  // Takes the suffixes 0 to 99, which leaves no free name for another copy.
  for (int i = 0; i < 100; ++i)
    dir.put("state." + std::to_string(i), "x\n");
  dir.put("state", "broken\n");
  or_state_save_broken(state_path().c_str());
  EXPECT_FALSE(std::filesystem::exists(state_path()));
  EXPECT_TRUE(logs.has("too many saved bad state files"));
}

TEST_F(StateFile, NotARegularFileFails) {
  // Unlike a file with bad contents, a directory under this name is not moved aside: the load
  // fails and leaves no state behind.
  std::filesystem::create_directory(state_path());
  EXPECT_EQ(-1, or_state_load());
  EXPECT_FALSE(or_state_loaded());
}

TEST_F(StateFile, SaveWaitsForNextWrite) {
  ASSERT_EQ(0, or_state_load());
  // Overwritten behind the back of the loaded state, the file works as a marker: any write would
  // replace this text. A save that is not due still returns 0, so the return value alone would not
  // tell.
  dir.put("state", "untouched\n");
  ASSERT_EQ(0, or_state_save(time(nullptr)));
  EXPECT_EQ("untouched\n", slurp(state_path()));
  or_state_mark_dirty(get_or_state(), time(nullptr) + 100);
  ASSERT_EQ(0, or_state_save(time(nullptr)));
  EXPECT_EQ("untouched\n", slurp(state_path()));
  // The clock can only have moved on since the mark, so this value is at or past the due time even
  // if a second ticked over in between.
  ASSERT_EQ(0, or_state_save(time(nullptr) + 100));
  EXPECT_EQ(0u, slurp(state_path()).find("# Vek state file"));
}

TEST_F(StateFile, FailedWriteRetriesInAnHour) {
  ASSERT_EQ(0, or_state_load());
  // A plain file cannot take the place of a directory, so the write fails.
  std::filesystem::remove(state_path());
  std::filesystem::create_directory(state_path());
  or_state_mark_dirty(get_or_state(), 0);
  // Read once, because the retry time is compared exactly with now + 3600.
  const time_t now = time(nullptr);
  EXPECT_EQ(-1, or_state_save(now));
  EXPECT_TRUE(did_last_state_file_write_fail());
  EXPECT_EQ(now + 3600, get_or_state()->next_write);
}

TEST_F(StateFile, TransportLines) {
  dir.put("state",
          "TransportProxy obfs4 127.0.0.1:4444\n"
          "TransportProxy lonely\n"
          "TransportProxy meek 127.0.0.1:5555\n");
  ASSERT_EQ(0, or_state_load());
  EXPECT_TRUE(
      logs.has("state: Not enough arguments in TransportProxy line."));
  EXPECT_TRUE(logs.has("state: State file seems to be broken."));
  struct row_t {
    const char *name;
    const char *transport;
    const char *expect;
  };
  const row_t rows[] = {
      {"stored", "obfs4", "127.0.0.1:4444"},
      {"after a malformed line", "meek", "0.0.0.0:0"},
      {"unknown", "snowflake", "0.0.0.0:0"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    char *addr = get_stored_bindaddr_for_server_transport(row.transport);
    EXPECT_STREQ(row.expect, addr);
    // The returned string belongs to the caller.
    vek_free(addr);
  }
}

TEST_F(StateFile, SaveTransportAppendsOrUpdates) {
  ASSERT_EQ(0, or_state_load());
  vek_addr_t addr;
  ASSERT_EQ(AF_INET, vek_addr_parse(&addr, "127.0.0.1"));
  save_transport_to_state("obfs4", &addr, 4444);
  save_transport_to_state("meek", &addr, 5555);
  // A second call for a name already stored changes its port from 4444 to 4445 and keeps its place
  // ahead of meek, as the text search at the end shows.
  save_transport_to_state("obfs4", &addr, 4445);
  char *a = get_stored_bindaddr_for_server_transport("obfs4");
  EXPECT_STREQ("127.0.0.1:4445", a);
  vek_free(a);
  // No explicit mark is needed: storing a transport has itself made the save due, or the file
  // would still be the one written at load.
  ASSERT_EQ(0, or_state_save(time(nullptr)));
  const std::string text = slurp(state_path());
  EXPECT_NE(std::string::npos,
            text.find("TransportProxy obfs4 127.0.0.1:4445\n"
                      "TransportProxy meek 127.0.0.1:5555\n"));
}

}  // namespace
