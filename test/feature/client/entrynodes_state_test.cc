// The "Guard" lines of the state file and the controllers' view of the
// guards.
#include <string>
#include <vector>

#include "app/config/or_state_st.h"
#include "app/config/statefile.h"
#include "feature/client/guard_fixture.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "support/log_capture.h"

namespace {

// Checks that guards survive the way from state file text to guard objects and back, and how
// controllers see them. Some tests parse and encode a single line without installing it; others
// build a whole state, install it with entry_guards_parse_state and collect what is written back.
// A recurring rule is that written text is a fixed point: reading it and writing it again must
// change nothing, including items the parser could not use. The last test skips the state file and
// compares the status text given to controllers.
const std::string ID = "0123456789ABCDEF0123456789ABCDEF01234567";
// The two items a line cannot do without, in the order they are written. The trailing space lets a
// row append its items directly.
const std::string LINE_START = "in=default rsa_id=" + ID + " ";

// Owns the one state object a test works on, so tests neither free it nor keep a pointer to it
// across a second state_with call.
struct GuardLines : GuardFixture {
  // The state is released before the base fixture takes down its own set-up.
  void TearDown() override {
    if (state)
      config_free(get_state_mgr(), state);
    GuardFixture::TearDown();
  }
  // A state holding one Guard line per value.
  or_state_t *state_with(const std::vector<std::string> &values) {
    if (state)
      config_free(get_state_mgr(), state);
    state = static_cast<or_state_t *>(config_new(get_state_mgr()));
    config_init(get_state_mgr(), state);
    for (const std::string &v : values)
      config_line_append(&state->Guard, "Guard", v.c_str());
    return state;
  }
  // Has the installed guards written into the state, then collects the Guard lines. The state
  // itself changes, so a later parse reads the rewritten lines and not the ones the test supplied.
  std::vector<std::string> written() {
    entry_guards_update_state(state);
    std::vector<std::string> out;
    for (const config_line_t *l = state->Guard; l; l = l->next)
      out.push_back(l->value);
    return out;
  }
  // One line parsed and encoded again at position 0.
  static std::string reencode(const std::string &value) {
    entry_guard_t *g = entry_guard_parse_from_state(value.c_str());
    if (!g)
      return "(bad)";
    std::string out = entry_guard_encode_for_state(g, 0);
    entry_guard_free_(g);
    return out;
  }
  or_state_t *state = nullptr;
};

TEST_F(GuardLines, ItemsAsWrittenBack) {
  // Already in the order the encoder uses, so this line must come back unchanged.
  const std::string full =
      "in=default rsa_id=" + ID +
      " nickname=relay1 sampled_on=2026-12-15T06:18:06 sampled_idx=0 "
      "sampled_by=0.1.0 listed=1 confirmed_on=2026-12-16T01:00:00 "
      "confirmed_idx=0 pb_circ_attempts=3.000000";
  // Known items move to fixed places and everything unused follows in its original order. For a
  // repeated key only the first value counts: after unlisted_since=bad, the valid date behind it
  // is not used, and both are kept as text. The value of listed is not read as a number, since 00
  // means listed and 0 does not. Path-bias counts are written with six decimals, and one below a
  // millionth, such as 0.0000009, is left out.
  struct row {
    const char *name;
    std::string in, out;
  } rows[] = {
      {"every item in order", full, full},
      {"unknown items keep their order at the end",
       LINE_START + "future=7 loose sampled_on=2026-12-15T06:18:06 listed=1",
       LINE_START + "sampled_on=2026-12-15T06:18:06 sampled_idx=0 listed=1 "
                    "future=7 loose"},
      {"a repeated key is kept as it stood",
       LINE_START + "listed=1 in=other sampled_on=2026-12-15T06:18:06",
       LINE_START + "sampled_on=2026-12-15T06:18:06 sampled_idx=0 listed=1 "
                    "in=other"},
      {"listed=00 reads as listed",
       LINE_START + "listed=00 sampled_on=2026-12-15T06:18:06",
       LINE_START + "sampled_on=2026-12-15T06:18:06 sampled_idx=0 listed=1"},
      {"listed=0 reads as not listed",
       LINE_START + "listed=0 sampled_on=2026-12-15T06:18:06",
       LINE_START + "sampled_on=2026-12-15T06:18:06 sampled_idx=0 listed=0"},
      {"no listed item reads as not listed",
       LINE_START + "sampled_on=2026-12-15T06:18:06",
       LINE_START + "sampled_on=2026-12-15T06:18:06 sampled_idx=0 listed=0"},
      {"a path-bias count of one millionth is written",
       LINE_START + "sampled_on=2026-12-15T06:18:06 pb_timeouts=0.000001 "
                    "pb_use_attempts=0.0000009",
       LINE_START + "sampled_on=2026-12-15T06:18:06 sampled_idx=0 listed=0 "
                    "pb_timeouts=0.000001"},
      {"an IPv6 bridge address in brackets",
       LINE_START + "bridge_addr=[2001:db8::1]:443 "
                    "sampled_on=2026-12-15T06:18:06",
       LINE_START + "bridge_addr=[2001:db8::1]:443 "
                    "sampled_on=2026-12-15T06:18:06 sampled_idx=0 listed=0"},
      {"a bridge address without port is ignored",
       LINE_START + "bridge_addr=192.0.2.1 sampled_on=2026-12-15T06:18:06",
       LINE_START + "sampled_on=2026-12-15T06:18:06 sampled_idx=0 listed=0"},
      {"a confirmation date without index is not written",
       LINE_START + "confirmed_on=2026-12-15T06:18:06 "
                    "sampled_on=2026-12-15T06:18:06 sampled_idx=3",
       LINE_START + "sampled_on=2026-12-15T06:18:06 sampled_idx=0 listed=0"},
      {"an unused value of a repeated key stays before its repeat",
       LINE_START + "unlisted_since=bad sampled_on=2026-12-15T06:18:06 "
                    "unlisted_since=2026-12-01T00:00:00",
       LINE_START + "sampled_on=2026-12-15T06:18:06 sampled_idx=0 listed=0 "
                    "unlisted_since=bad unlisted_since=2026-12-01T00:00:00"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(reencode(r.in), r.out);
    // What was written reads back to the same line.
    EXPECT_EQ(reencode(r.out), r.out);
  }
}

TEST_F(GuardLines, BadLinesAndValues) {
  // The last two rows differ in kind: "0123" has too few digits, while forty times Z has the right
  // length but is not hex.
  struct row {
    const char *name;
    std::string in, warning;
  } rows[] = {
      {"no in", "rsa_id=" + ID, "Guard missing 'in' field"},
      {"no rsa_id", "in=default", "Guard missing RSA ID field"},
      {"short rsa_id", "in=default rsa_id=0123", "Unable to decode guard "
                                                  "identity \"0123\""},
      {"rsa_id not hex", "in=default rsa_id=" + std::string(40, 'Z'),
       "Unable to decode guard identity"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Created anew for each row, so a warning from an earlier row cannot satisfy this one.
    log_capture logs;
    EXPECT_EQ(entry_guard_parse_from_state(r.in.c_str()), nullptr);
    EXPECT_TRUE(logs.has(LOG_WARN, r.warning));
  }
}

TEST_F(GuardLines, BadTimesAndIndexesFallBack) {
  log_capture logs;
  // Unlike a missing context or identity, a bad value in these items does not reject the line;
  // each field takes a fallback and the guard is still returned.
  entry_guard_t *g = entry_guard_parse_from_state(
      (LINE_START + "sampled_on=yesterday confirmed_on=2026-13-45T00:00:00 "
                    "confirmed_idx=-1 sampled_idx=x pb_timeouts=lots")
          .c_str());
  ASSERT_NE(g, nullptr);
  // An unreadable sampling date becomes the current time, whereas an unreadable confirmation date
  // becomes 0, which leaves the guard unconfirmed.
  EXPECT_EQ(g->sampled_on, now);
  EXPECT_EQ(g->confirmed_on, 0);
  EXPECT_EQ(g->confirmed_idx, -1);
  // Neither index is usable here, so the fixed fallback applies. With a valid confirmed_idx and no
  // sampled_idx, as in the second half of the test, the confirmed one is taken instead.
  EXPECT_EQ(g->sampled_idx, 60);
  EXPECT_EQ(g->pb.timeouts, 0.0);
  // With no nickname item, the identity in hex after a dollar sign serves as the name.
  EXPECT_EQ(std::string(g->nickname), "$" + ID);
  EXPECT_TRUE(logs.has("Unable to parse sampled_on \"yesterday\" from guard"));
  EXPECT_TRUE(logs.has("Guard has invalid confirmed_idx \"-1\""));
  EXPECT_TRUE(logs.has("Guard has invalid sampled_idx \"x\""));
  EXPECT_TRUE(logs.has("Guard has invalid pb_timeouts lots"));
  entry_guard_free_(g);
  // Without a sampled_idx, the confirmed_idx stands in.
  g = entry_guard_parse_from_state((LINE_START + "confirmed_idx=4").c_str());
  EXPECT_EQ(g->sampled_idx, 4);
  entry_guard_free_(g);
}

TEST_F(GuardLines, PathBiasDisablingAtLoad) {
  // 20 of 200 circuits succeeded, which is 10 percent and too low; 40 of 50 uses succeeded, which
  // is 80 percent and acceptable. Only the circuit check can therefore disable the guard.
  const std::string counts = LINE_START +
                             "pb_circ_attempts=200 pb_circ_successes=20 "
                             "pb_successful_circuits_closed=20 "
                             "pb_use_attempts=50 pb_use_successes=40";
  entry_guard_t *g = entry_guard_parse_from_state(counts.c_str());
  EXPECT_FALSE(g->pb.pb_disabled);  // guards are not dropped by default
  entry_guard_free_(g);
  // The option is consulted while a line is parsed, so the same text now gives a different guard.
  options.get()->PathBiasDropGuards = 1;
  log_capture logs;
  g = entry_guard_parse_from_state(counts.c_str());
  EXPECT_TRUE(g->pb.pb_disabled);
  EXPECT_TRUE(logs.has("Path bias is too high (20.000000/200.000000); "
                       "disabling node $" + ID));
  EXPECT_FALSE(logs.has("Path use bias is too high"));
  entry_guard_free_(g);
}

TEST_F(GuardLines, InstallWriteAndInstallAgain) {
  // Two contexts are mixed, with gaps in the indexes and lines out of order. In the default
  // context the positions 3, 7 and 9 belong to the A, C and ID guards, which is the order they
  // must be written in. The restricted guard also has 3, which is no clash because positions count
  // per context.
  const std::vector<std::string> lines = {
      "in=default rsa_id=" + ID + " sampled_on=2026-12-15T06:18:06 "
          "sampled_idx=9 listed=1 confirmed_on=2026-12-16T01:00:00 "
          "confirmed_idx=7 later=1",
      "in=restricted rsa_id=" + std::string(40, 'B') +
          " sampled_on=2026-12-15T06:18:06 sampled_idx=3 listed=1",
      "in=default rsa_id=" + std::string(40, 'A') +
          " sampled_on=2026-12-14T06:18:06 sampled_idx=3 listed=1",
      "in=default rsa_id=" + std::string(40, 'C') +
          " sampled_on=2026-12-14T06:18:06 sampled_idx=7 listed=1",
  };
  state_with(lines);
  char *msg = nullptr;
  // With 0 as the second argument the lines are only checked; with 1 they are also installed.
  EXPECT_EQ(entry_guards_parse_state(state, 0, &msg), 0);
  EXPECT_EQ(get_guard_context_list(), nullptr);  // validation installs nothing
  EXPECT_EQ(entry_guards_parse_state(state, 1, &msg), 0);
  EXPECT_EQ(msg, nullptr);
  const std::vector<std::string> first = written();
  // Sorted by sampled_idx within each context and written as 0, 1, 2; the
  // one confirmed guard renumbered 0.
  const std::vector<std::string> expected = {
      "in=default rsa_id=" + std::string(40, 'A') +
          " sampled_on=2026-12-14T06:18:06 sampled_idx=0 listed=1",
      "in=default rsa_id=" + std::string(40, 'C') +
          " sampled_on=2026-12-14T06:18:06 sampled_idx=1 listed=1",
      "in=default rsa_id=" + ID + " sampled_on=2026-12-15T06:18:06 "
          "sampled_idx=2 listed=1 confirmed_on=2026-12-16T01:00:00 "
          "confirmed_idx=0 later=1",
      "in=restricted rsa_id=" + std::string(40, 'B') +
          " sampled_on=2026-12-15T06:18:06 sampled_idx=0 listed=1",
  };
  EXPECT_EQ(first, expected);
  // Writing 0, 1, 2 to the file does not renumber the guards in memory: the counter stays one past
  // the highest index read, 9 + 1.
  EXPECT_EQ(get_guard_selection_by_name("default", GS_TYPE_INFER, false)
                ->sample_counter,
            10);
  // The state now holds the lines just written. Installing them must replace the guards from the
  // first round, or the output would contain them twice.
  ASSERT_EQ(entry_guards_parse_state(state, 1, &msg), 0);
  EXPECT_EQ(written(), first);
}

TEST_F(GuardLines, RepeatedUnusedItemsKeepTheirOrderAcrossRepairs) {
  // The bridge guard has no address, so it is unlisted and gets an
  // unlisted-since date at install: the repeated items must still be
  // written back in the order they stood.
  state_with({"in=bridges rsa_id=" + ID +
              " confirmed_idx=-3 pb_timeouts=nan unlisted_since=bad "
              "unlisted_since=2026-12-01T00:00:00 confirmed_idx=-4 "
              "pb_timeouts=x"});
  char *msg = nullptr;
  ASSERT_EQ(entry_guards_parse_state(state, 1, &msg), 0);
  const std::vector<std::string> first = written();
  ASSERT_EQ(first.size(), 1u);
  // The line has no sampled_on of its own, so only the part from listed on is compared. The kept
  // items follow listed=0 directly, which leaves no room there for the date set at install.
  EXPECT_NE(first[0].find(" listed=0 confirmed_idx=-3 pb_timeouts=nan "
                          "unlisted_since=bad "
                          "unlisted_since=2026-12-01T00:00:00 "
                          "confirmed_idx=-4 pb_timeouts=x"),
            std::string::npos)
      << first[0];
  // A second round must neither reorder the kept items nor add to them.
  ASSERT_EQ(entry_guards_parse_state(state, 1, &msg), 0);
  EXPECT_EQ(written(), first);
}

TEST_F(GuardLines, LegacyAndBadLinesFailButGoodOnesLoad) {
  // One line for the legacy context, one good line and one without an identity: the good one
  // stands between two bad ones, so parsing has to carry on after a failure.
  state_with({"in=legacy rsa_id=" + ID,
              "in=default rsa_id=" + std::string(40, 'A') + " listed=1",
              "in=default"});
  char *msg = nullptr;
  // The result -1 does not mean that nothing was installed; the good line is loaded all the same.
  // The message is allocated for the caller, who frees it.
  EXPECT_EQ(entry_guards_parse_state(state, 1, &msg), -1);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(std::string(msg), "parsing error");
  vek_free(msg);
  guard_selection_t *gs =
      get_guard_selection_by_name("default", GS_TYPE_INFER, false);
  ASSERT_NE(gs, nullptr);
  EXPECT_EQ(smartlist_len(gs->sampled_guards), 1);
  // Looked up without creating it, so null shows that the legacy line did not leave an empty
  // context behind.
  EXPECT_EQ(get_guard_selection_by_name("legacy", GS_TYPE_INFER, false),
            nullptr);
}

TEST_F(GuardLines, GetinfoStatuses) {
  guard_selection_t *gs = network_with_guards(30, 30);
  entry_guard_t *up = sampled(gs, 0), *down = sampled(gs, 1),
                *unlisted = sampled(gs, 2), *excluded = sampled(gs, 3),
                *never = sampled(gs, 4);
  // The fifth guard is left out on purpose: not being confirmed is what makes it report
  // never-connected.
  for (entry_guard_t *g : {up, down, unlisted, excluded})
    make_guard_confirmed(gs, g);
  // 1700000000 is 2023-11-14 22:13:20 UTC, the time expected in the answer; the unlisted date is
  // 100 seconds later, 22:15:00.
  mark_down(down, 1700000000);
  // Set by hand and not followed by an update, which would list the guard again because its relay
  // is still in the consensus. For the same reason its node can still be found for the name below.
  unlisted->listed = false;
  unlisted->unlisted_since_date = 1700000100;
  excluded->filtered = false;
  char *answer = nullptr;
  const char *err = nullptr;
  ASSERT_EQ(getinfo_helper_entry_guards(nullptr, "entry-guards", &answer, &err),
            0);
  ASSERT_NE(answer, nullptr);
  // The name and one space, so that each search below finds a status only when it directly follows
  // the name of its own guard.
  auto line_of = [](const entry_guard_t *g) {
    char name[MAX_VERBOSE_NICKNAME_LEN + 1];
    node_get_verbose_nickname(entry_guard_find_node(g), name);
    return std::string(name) + " ";
  };
  const std::string text = answer;
  vek_free(answer);
  EXPECT_NE(text.find(line_of(up) + "up\n"), std::string::npos);
  EXPECT_NE(text.find(line_of(down) + "down 2023-11-14 22:13:20\n"),
            std::string::npos);
  EXPECT_NE(text.find(line_of(unlisted) + "unusable 2023-11-14 22:15:00\n"),
            std::string::npos);
  // An excluded guard has no date to report, so the line ends right after the status.
  EXPECT_NE(text.find(line_of(excluded) + "unusable\n"), std::string::npos);
  EXPECT_NE(text.find(line_of(never) + "never-connected\n"),
            std::string::npos);
  // A reverse search limited to position 0 tests whether the text starts with the first guard's
  // line.
  EXPECT_EQ(text.rfind(line_of(up), 0), 0u);  // sample order
  answer = nullptr;
  getinfo_helper_entry_guards(nullptr, "helper-nodes", &answer, &err);
  // helper-nodes is another name for the same answer.
  EXPECT_EQ(std::string(answer), text);
  vek_free(answer);
  answer = nullptr;
  getinfo_helper_entry_guards(nullptr, "entry-guards/other", &answer, &err);
  // The pointer was reset before the call, so null shows that an unknown key produces no answer.
  EXPECT_EQ(answer, nullptr);
}

}  // namespace
