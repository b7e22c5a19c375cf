// The shared-random state at chosen times: round slots and phases, the
// start of a run, the counters, the "sr-state" file's layout, and files
// that are expired, inconsistent, damaged or unreadable; then what a new
// consensus leaves in the state.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "feature/nodelist/networkstatus_st.h"
#include "lib/encoding/time_fmt.h"
#include "lib/version/vek_version.h"
#include "sr_fixture.h"
#include "support/temp_dir.h"

namespace {

// Lets tests look at the state from two sides: through its accessors in memory and through the
// "sr-state" file in the test's directory. A test either lets the state write that file or puts
// one there before starting the state from it.
struct SrState : sr_fixture {
  std::string file() const { return dir.sub("sr-state"); }
  // The file without its first (time-stamped) header line.
  std::string file_body() const {
    const std::string text = slurp(file());
    // When the text has no newline, find gives npos and npos + 1 wraps to 0, so the whole text
    // comes back and substr does not throw.
    return text.substr(text.find('\n') + 1);
  }
  static std::string iso(time_t t) { return iso_time_string(t); }
  static std::string b64(char fill) {
    return openssl_base64(std::string(32, fill));
  }
  // Gives null when the state holds no commit of ours, so tests assert on it before reading
  // fields. A new run replaces the commit, so copy its strings rather than keep the pointer across
  // such an update.
  const sr_commit_t *ours() {
    return sr_state_get_commit(auth(0).id_digest().data());
  }
  // Prepares the state for each round after the current one up to V.
  void advance_to(time_t v) {
    // Goes round by round because the counters follow the updates made, not the clock: from 11:00
    // to 14:00 it makes three updates and the reveal count becomes 3. The starting time is read
    // once, before the first update.
    for (time_t t = sr_state_get_valid_after() + kSrInterval; t <= v;
         t += kSrInterval) {
      before_round(t);
      sr_state_update(t);
    }
  }
  // A file valid for the run at kSrRunStart holding LINES after the times.
  void put_file(const std::string &lines,
                time_t valid_after = kSrRunStart + kSrInterval,
                time_t valid_until = kSrRunStart + 24 * kSrInterval) {
    // LINES is appended as it stands, so each line in it must bring its own newline. The default
    // times are 01:00 of the run and the following 00:00, the same pair that a state started at
    // 01:00 writes.
    dir.put("sr-state", "Version 1\nVekVersion Vek 0.0.1\nValidAfter " +
                            iso(valid_after) + "\nValidUntil " +
                            iso(valid_until) + "\n" + lines);
  }
};

TEST_F(SrState, SlotAndPhaseOfAnHourlyRound) {
  before_round(kSrRunStart);
  struct row {
    const char *name;
    time_t t;
    int slot;
    sr_phase_t phase;
  };
  // The times lie on both sides of the boundaries: 3599 seconds past 00:00 is still slot 0, 11:00
  // is the last commit slot and 12:00 the first reveal slot. After 24 intervals the slot is 0
  // again.
  const row rows[] = {
      {"00:00", kSrRunStart, 0, SR_PHASE_COMMIT},
      {"00:59", kSrRunStart + 3599, 0, SR_PHASE_COMMIT},
      {"11:00", kSrRunStart + 11 * kSrInterval, 11, SR_PHASE_COMMIT},
      {"12:00", kSrRunStart + 12 * kSrInterval, 12, SR_PHASE_REVEAL},
      {"23:00", kSrRunStart + 23 * kSrInterval, 23, SR_PHASE_REVEAL},
      {"next 00:00", kSrRunStart + 24 * kSrInterval, 0, SR_PHASE_COMMIT},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.slot, get_voting_round_slot(r.t));
    EXPECT_EQ(r.phase, get_sr_protocol_phase(r.t));
  }
  EXPECT_STREQ("commit", get_phase_str(SR_PHASE_COMMIT));
  EXPECT_STREQ("reveal", get_phase_str(SR_PHASE_REVEAL));
}

TEST_F(SrState, CountsRoundsOfEachPhase) {
  start_state_for(kSrRunStart + kSrInterval);
  EXPECT_EQ(SR_PHASE_COMMIT, sr_state_get_phase());
  // The state began at 01:00, so the 00:00 round before it is not counted.
  EXPECT_EQ(1, sr_state_get_n_commit_rounds());
  ASSERT_NE(nullptr, ours());
  EXPECT_EQ(uint64_t(kSrRunStart + kSrInterval), ours()->commit_ts);
  // The end is that of the run, not 24 rounds after the state began: from 01:00 it is 23 rounds
  // away.
  EXPECT_EQ(kSrRunStart + 24 * kSrInterval, sr_state_get_valid_until());

  advance_to(kSrRunStart + 11 * kSrInterval);
  // One round at the start and ten updates, 02:00 to 11:00, make 11.
  EXPECT_EQ(11, sr_state_get_n_commit_rounds());
  EXPECT_EQ(0, sr_state_get_n_reveal_rounds());
  advance_to(kSrRunStart + 14 * kSrInterval);
  EXPECT_EQ(SR_PHASE_REVEAL, sr_state_get_phase());
  EXPECT_EQ(11, sr_state_get_n_commit_rounds());
  EXPECT_EQ(3, sr_state_get_n_reveal_rounds());
  EXPECT_TRUE(logs.has("Upcoming phase is reveal (counters: 11 commit & 3 "
                       "reveal rounds)."));

  // The same round again changes nothing.
  logs.clear();
  // The logs were cleared just before, so the message must come from this call. Were it not
  // refused, the 14:00 round would count twice and give 4.
  sr_state_update(kSrRunStart + 14 * kSrInterval);
  EXPECT_TRUE(logs.has("SR: Asked to update state twice. Ignoring."));
  EXPECT_EQ(3, sr_state_get_n_reveal_rounds());
}

// One update at slot 0 does several steps whose order matters. Computing before rotating would
// hash 'p' as the previous value, and dropping the old commits before computing would leave no
// reveal to hash.
TEST_F(SrState, NewRunRotatesThenComputesThenCommits) {
  start_state_for(kSrRunStart + 23 * kSrInterval);
  ASSERT_EQ(SR_PHASE_REVEAL, sr_state_get_phase());
  const uint64_t runs = sr_state_get_n_protocol_runs();
  sr_state_set_previous_srv(srv_of(4, 'p'));
  sr_state_set_current_srv(srv_of(3, 'c'));
  sr_commit_t *c1 = commit_of(1, kSrRunStart);
  // Copied now because the update below drops the old run's commits, c1 among them, after which c1
  // must not be read.
  const std::string element =
      std::string(c1->rsa_identity_hex) + c1->encoded_reveal;
  sr_state_add_commit(c1);

  const time_t next_run = kSrRunStart + 24 * kSrInterval;
  before_round(next_run);
  sr_state_update(next_run);
  EXPECT_EQ(SR_PHASE_COMMIT, sr_state_get_phase());
  EXPECT_EQ(runs + 1, sr_state_get_n_protocol_runs());
  EXPECT_TRUE(logs.has("SR: Protocol run #" + std::to_string(runs + 1) +
                       " starting!"));
  const sr_srv_t *prev = sr_state_get_previous_srv();
  ASSERT_NE(nullptr, prev);
  // The reveal count moves along with the bytes; the 'p' value with its count of 4 is gone.
  EXPECT_EQ(3u, prev->num_reveals);
  EXPECT_EQ(std::string(32, 'c'),
            std::string(reinterpret_cast<const char *>(prev->value), 32));
  // The new value comes from the one reveal and the rotated value.
  const sr_srv_t *cur = sr_state_get_current_srv();
  ASSERT_NE(nullptr, cur);
  EXPECT_EQ(1u, cur->num_reveals);
  // The "\0\0\0\1" literal needs its length of 4, since it begins with a zero byte, where a plain
  // C string would end.
  EXPECT_EQ(openssl_sha3("shared-random" + be64(1) +
                         std::string("\0\0\0\1", 4) + openssl_sha3(element) +
                         std::string(32, 'c')),
            std::string(reinterpret_cast<const char *>(cur->value), 32));
  EXPECT_TRUE(sr_state_srv_is_fresh());
  // The old run's commits are gone; ours for the new run is there.
  EXPECT_EQ(1u, sr_state_get_commits().size());
  ASSERT_NE(nullptr, ours());
  EXPECT_EQ(uint64_t(next_run), ours()->commit_ts);
  // The 00:00 update is itself the first commit round, so the counter restarts at 1 while the
  // reveal counter restarts at 0.
  EXPECT_EQ(1, sr_state_get_n_commit_rounds());
  EXPECT_EQ(0, sr_state_get_n_reveal_rounds());
  EXPECT_EQ(next_run + 24 * kSrInterval, sr_state_get_valid_until());
}

TEST_F(SrState, FileLayout) {
  start_state_for(kSrRunStart + kSrInterval);
  sr_state_set_previous_srv(srv_of(2, 'p'));
  sr_state_set_current_srv(srv_of(5, 'c'));
  ASSERT_NE(nullptr, ours());
  // No save is called between the setters and this read, so the setters themselves must bring the
  // file up to date.
  const std::string text = slurp(file());
  // With position 0, rfind can match only at the very start, so this tests a prefix and leaves the
  // time after it unchecked.
  EXPECT_EQ(0, text.rfind("# Vek shared random state file last generated on ",
                          0));
  // Our commit line carries the reveal already in the commit phase, since a restart could not
  // recover it otherwise. The previous value comes before the current one.
  EXPECT_EQ("# Other times below are in UTC\n"
            "# Please *do not* edit this file.\n"
            "\n"
            "Version 1\n"
            "VekVersion " + std::string(get_version()) + "\n"
            "ValidAfter 2026-03-02 01:00:00\n"
            "ValidUntil 2026-03-03 00:00:00\n"
            "Commit 1 sha3-256 " + auth(0).id_hex() + " " +
                ours()->encoded_commit + " " + ours()->encoded_reveal + "\n"
            "SharedRandPreviousValue 2 " + b64('p') + "\n"
            "SharedRandCurrentValue 5 " + b64('c') + "\n",
            file_body());
  // The mask drops the file type bits. Access for the owner alone matters because the file holds
  // our reveal while it is still secret.
  EXPECT_EQ(0600, mode_of(file()) & 0777);
}

TEST_F(SrState, RestartKeepsCommitRevealValuesAndUnknownLines) {
  start_state_for(kSrRunStart + kSrInterval);
  sr_state_set_current_srv(srv_of(5, 'c'));
  sr_commit_t *c1 = commit_of(1, kSrRunStart);
  sr_state_add_commit(c1);
  // Copies, because sr_state_free_all below ends the life of the commit they come from.
  const std::string commit = ours()->encoded_commit;
  const std::string reveal = ours()->encoded_reveal;
  // The line is added while the state is still alive and has to survive, so sr_state_free_all must
  // not write the file.
  dir.put("sr-state", slurp(file()) + "FutureKey some value\n");
  sr_state_free_all();

  // Back in the reveal phase of the same run.
  start_state_for(kSrRunStart + 13 * kSrInterval, true);
  EXPECT_TRUE(logs.has("SR: State loaded successfully from file"));
  EXPECT_EQ(SR_PHASE_REVEAL, sr_state_get_phase());
  ASSERT_NE(nullptr, ours());
  EXPECT_EQ(commit, ours()->encoded_commit);
  EXPECT_EQ(reveal, ours()->encoded_reveal);
  // Loading sets this mark; sr_parse_commit alone leaves it unset.
  EXPECT_TRUE(ours()->valid);
  ASSERT_NE(nullptr, sr_state_get_commit(auth(1).id_digest().data()));
  ASSERT_NE(nullptr, sr_state_get_current_srv());
  EXPECT_EQ(5u, sr_state_get_current_srv()->num_reveals);
  // Our vote can still reveal.
  char *block = sr_get_string_for_vote();
  EXPECT_NE(std::string::npos,
            std::string(block).find(commit + " " + reveal + "\n"));
  vek_free(block);
  EXPECT_NE(std::string::npos, slurp(file()).find("\nFutureKey some value\n"));
}

TEST_F(SrState, AFileWrittenInTheLastRoundOfARunLoadsAgain) {
  start_state_for(kSrRunStart);  // a run starts here
  advance_to(kSrRunStart + 23 * kSrInterval);
  const std::string commit = ours()->encoded_commit;
  sr_state_free_all();
  // Tests pass true when an existing file is to be read. The file's ValidUntil equals the time of
  // this start, which is still accepted; an end two rounds back counts as expired in the next
  // test.
  start_state_for(kSrRunStart + 24 * kSrInterval, true);
  EXPECT_TRUE(logs.has("SR: State loaded successfully from file"));
  // The next run started from the loaded one.
  ASSERT_NE(nullptr, ours());
  EXPECT_NE(commit, ours()->encoded_commit);
  EXPECT_EQ(kSrRunStart + 48 * kSrInterval, sr_state_get_valid_until());
}

TEST_F(SrState, BadFilesAreReplacedByAFreshState) {
  sr_commit_t *c1 = commit_of(1, kSrRunStart);
  // This good line of authority 1 stands in each row's file, so anything taken over from a refused
  // file shows up as an extra commit.
  const std::string c1_line = std::string("Commit 1 sha3-256 ") +
                              c1->rsa_identity_hex + " " +
                              c1->encoded_commit + "\n";
  struct row {
    const char *name;
    std::string file;
    const char *log;  // "" for none expected
  };
  const std::string head = "Version 1\nValidAfter " +
                           iso(kSrRunStart + kSrInterval) + "\n";
  // A refusal covers the whole file, its good commit line included. The "expired" file ended at
  // 00:00 and the start is at 02:00; "valid after its end" runs from 05:00 to 04:00.
  const row rows[] = {
      {"expired",
       "Version 1\nValidAfter " + iso(kSrRunStart - 24 * kSrInterval) +
           "\nValidUntil " + iso(kSrRunStart) + "\n" + c1_line,
       "SR: Disk state has expired. Ignoring it."},
      {"two current values",
       head + "ValidUntil " + iso(kSrRunStart + 24 * kSrInterval) + "\n" +
           "SharedRandCurrentValue 1 " + b64('a') +
           "\nSharedRandCurrentValue 1 " + b64('b') + "\n" + c1_line,
       "SR: Second current SRV value seen. Bad state"},
      {"broken value",
       head + "ValidUntil " + iso(kSrRunStart + 24 * kSrInterval) + "\n" +
           "SharedRandPreviousValue 1\n" + c1_line,
       "SR: Broken current SRV line in state"},
      {"version 2",
       "Version 2\nValidAfter " + iso(kSrRunStart + kSrInterval) +
           "\nValidUntil " + iso(kSrRunStart + 24 * kSrInterval) + "\n" +
           c1_line,
       ""},
      {"valid after its end",
       "Version 1\nValidAfter " + iso(kSrRunStart + 5 * kSrInterval) +
           "\nValidUntil " + iso(kSrRunStart + 4 * kSrInterval) + "\n" +
           c1_line,
       "SR: Disk state valid after/until times are invalid."},
      {"short commit line",
       head + "ValidUntil " + iso(kSrRunStart + 24 * kSrInterval) + "\n" +
           "Commit 1 sha3-256\n" + c1_line,
       "SR: Too few arguments in Commit Line"},
      {"bad time", "Version 1\nValidAfter yesterday\n" + c1_line,
       "SR: Reading state error:"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    logs.clear();
    dir.put("sr-state", r.file);
    start_state_for(kSrRunStart + 2 * kSrInterval, true);
    if (*r.log) {
      EXPECT_TRUE(logs.has(r.log));
    }
    EXPECT_FALSE(logs.has("State loaded successfully"));
    // Only our new commit, no values, and the file says so.
    EXPECT_EQ(1u, sr_state_get_commits().size());
    EXPECT_NE(nullptr, ours());
    EXPECT_EQ(nullptr, sr_state_get_current_srv());
    EXPECT_EQ(nullptr, sr_state_get_previous_srv());
    // The missing fingerprint shows that the refused file was written over, not just ignored in
    // memory.
    EXPECT_EQ(std::string::npos, slurp(file()).find(c1->rsa_identity_hex));
    // Ends the state so that the next row starts from nothing and reads its own file.
    sr_state_free_all();
  }
  sr_commit_free(c1);
}

TEST_F(SrState, ABadCommitLineIsSkipped) {
  sr_commit_t *c1 = commit_of(1, kSrRunStart);
  // The first line has its arguments but a fingerprint that cannot be decoded, which costs only
  // that line. A line with too few arguments makes the whole file fail, as in the test above.
  put_file(std::string("Commit 1 sha3-256 XYZ ") + c1->encoded_commit + "\n" +
           "Commit 1 sha3-256 " + c1->rsa_identity_hex + " " +
           c1->encoded_commit + "\n");
  start_state_for(kSrRunStart + 2 * kSrInterval, true);
  EXPECT_TRUE(logs.has("SR: State loaded successfully from file"));
  EXPECT_TRUE(logs.has("SR: RSA fingerprint XYZ not decodable"));
  const sr_commit_t *kept = sr_state_get_commit(c1->rsa_identity);
  ASSERT_NE(nullptr, kept);
  EXPECT_TRUE(kept->valid);
  EXPECT_STREQ(c1->encoded_commit, kept->encoded_commit);
  sr_commit_free(c1);
}

TEST_F(SrState, UnreadableFileStopsStartUp) {
  // A directory in the file's place makes the read fail for any user, where taking away
  // permissions would not stop root.
  ASSERT_EQ(0, mkdir(file().c_str(), 0700));
  before_round(kSrRunStart + kSrInterval);
  // The failure leaves no state behind, so an unreadable file is not treated like a missing one,
  // which is simply created.
  EXPECT_EQ(-1, sr_init(1));
  EXPECT_TRUE(logs.has("SR: Unable to read SR state file " + file()));
  EXPECT_FALSE(sr_state_is_initialized());
}

TEST_F(SrState, MissingFileIsCreatedAtStartUp) {
  before_round(kSrRunStart + kSrInterval);
  ASSERT_EQ(0, sr_init(1));
  EXPECT_TRUE(sr_state_is_initialized());
  EXPECT_NE(std::string::npos,
            slurp(file()).find("\nCommit 1 sha3-256 " + auth(0).id_hex()));
  sr_save_and_cleanup();
  EXPECT_FALSE(sr_state_is_initialized());
}

TEST_F(SrState, ConsensusValuesReplaceOursAndTheStateMovesOn) {
  start_state_for(kSrRunStart + kSrInterval);
  sr_state_set_current_srv(srv_of(9, 'o'));
  // Set so that the check below sees the call clear the mark.
  sr_state_set_fresh_srv();
  // Zeroed, so current_srv is null: the consensus has no current value, and our 'o' must be
  // dropped rather than kept.
  networkstatus_t ns{};
  ns.type = NS_TYPE_CONSENSUS;
  ns.previous_srv = srv_of(1, 'p');
  before_round(kSrRunStart + 2 * kSrInterval);
  sr_act_post_consensus(&ns);
  EXPECT_FALSE(sr_state_srv_is_fresh());
  EXPECT_EQ(nullptr, sr_state_get_current_srv());
  ASSERT_NE(nullptr, sr_state_get_previous_srv());
  EXPECT_EQ('p', char(sr_state_get_previous_srv()->value[0]));
  // The state holds its own copy, so the test still has to free the one in ns.
  EXPECT_NE(ns.previous_srv, sr_state_get_previous_srv());
  // The call takes no time argument; the state moves to the round that before_round prepared.
  EXPECT_EQ(kSrRunStart + 2 * kSrInterval, sr_state_get_valid_after());
  sr_srv_free(ns.previous_srv);

  // Without a consensus only the round moves on.
  before_round(kSrRunStart + 3 * kSrInterval);
  sr_act_post_consensus(nullptr);
  EXPECT_EQ(kSrRunStart + 3 * kSrInterval, sr_state_get_valid_after());
  // A null consensus leaves the values alone, unlike one that merely lacks a value, which cleared
  // the current one above.
  ASSERT_NE(nullptr, sr_state_get_previous_srv());

  // A bridge authority keeps nothing.
  options->BridgeAuthoritativeDir = 1;
  before_round(kSrRunStart + 4 * kSrInterval);
  sr_act_post_consensus(nullptr);
  EXPECT_EQ(kSrRunStart + 3 * kSrInterval, sr_state_get_valid_after());
}

}  // namespace
