// Each rule of the consensus computation shown by changing the votes of
// five (or fewer) of nine configured authorities: who is listed, which
// entry wins, the flags, bandwidths, versions, parameters, method and the
// microdescriptor digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "consensus_fixture.h"
#include "feature/nodelist/routerstatus_st.h"

namespace {

using change_fn = std::function<void(size_t vote, dirdocs_netstatus *)>;

// Nine authorities are configured but a test has at most five of them vote, so a rule that counts
// all authorities gives another result than one that counts votes. A test passes a change to
// with(), which applies it to each vote's own document before rendering, parses the votes and
// returns the consensus text. The entry helpers then cut one relay out of that text.
struct ConsensusRules : consensus_fixture {
  void SetUp() override {
    consensus_fixture::SetUp();
    make(9, 4);
  }
  // The consensus of FLAVOR over N_VOTES votes changed by CHANGE.
  std::string with(size_t n_votes, const change_fn &change,
                   consensus_flavor_t flavor = FLAV_NS) {
    // Votes stay in the fixture until cleared, so without this each table row would be computed
    // over the votes of the rows before it.
    clear_votes();
    add_votes(n_votes, change);
    return compute(flavor);
  }
  // The entry of relay I in TEXT ("" when it is not listed).
  std::string entry(const std::string &text, size_t i) const {
    return entry_named(text, relays[i].nickname);
  }
  // The first entry of TEXT listed under NICKNAME ("" when none is).
  static std::string entry_named(const std::string &text,
                                 const std::string &nickname) {
    // The space after the nickname keeps a name from matching a longer one that starts with it.
    const size_t at = text.find("\nr " + nickname + " ");
    if (at == std::string::npos)
      return "";
    const size_t end = text.find("\nr ", at + 1);
    const size_t footer = text.find("\ndirectory-footer", at + 1);
    // The entry ends at the next "r" line or, for the last relay, at the footer; npos is the
    // largest value, so min picks the one that was found. Counting from at keeps the closing
    // newline, so a search for a whole line works on the last line as well.
    return text.substr(at + 1, std::min(end, footer) - at);
  }
  // The index of the first relay that has FLAG.
  size_t with_flag(const char *flag) const {
    for (size_t i = 0; i < relays.size(); ++i)
      if (std::count(relays[i].flags.begin(), relays[i].flags.end(), flag))
        return i;
    // Without a match this gives relay 0, so the flag has to be one that the generated relays
    // carry.
    return 0;
  }
};

void drop_flag(dirdocs_relay *r, const char *flag) {
  std::erase(r->flags, flag);
}

// Keeps the flags in ascending order after the insertion. It does not look for duplicates: a flag
// the relay already has would be listed twice.
void add_flag(dirdocs_relay *r, const char *flag) {
  r->flags.push_back(flag);
  std::sort(r->flags.begin(), r->flags.end());
}

// Naming flags are judged by the votes that list them as known, so a vote needs this as well as
// the flag on the relay.
void add_known_flag(dirdocs_netstatus *d, const char *flag) {
  d->known_flags.push_back(flag);
  std::sort(d->known_flags.begin(), d->known_flags.end());
}

TEST_F(ConsensusRules, ARelayNeedsMoreThanHalfOfAllAuthorities) {
  // Five of nine vote; relay 0 is missing from one of them.
  const std::string text = with(5, [](size_t v, dirdocs_netstatus *d) {
    // Relay 0 is left with four votes. That is most of the five cast but less than half of the
    // nine configured, so it must not be listed.
    if (v == 4)
      d->relays.erase(d->relays.begin());
  });
  ASSERT_NE("", text);
  EXPECT_EQ("", entry(text, 0)) << "four of nine";
  EXPECT_NE("", entry(text, 1)) << "five of nine";
}

TEST_F(ConsensusRules, FlagsOfAnEntry) {
  const size_t exit = with_flag("Exit");
  struct row {
    const char *name;
    change_fn change;
    size_t relay;
    const char *s_line;  // null: not listed
  };
  const row rows[] = {
      {"running but not valid",
       [](size_t, dirdocs_netstatus *d) { drop_flag(&d->relays[0], "Valid"); },
       0, nullptr},
      {"running in only two of five votes",
       [](size_t v, dirdocs_netstatus *d) {
         // Votes 0 and 1 keep the flag. Two of five is no majority, and a relay without Running is
         // left out altogether instead of being listed without the flag.
         if (v >= 2)
           drop_flag(&d->relays[0], "Running");
       },
       0, nullptr},
      {"MiddleOnly exit",
       [exit](size_t, dirdocs_netstatus *d) {
         // Every vote still says Exit, but the expected line lacks it and has BadExit, which no
         // change added: the computation derives both from MiddleOnly.
         add_flag(&d->relays[exit], "MiddleOnly");
       },
       exit, "s BadExit Fast MiddleOnly Running Stable Valid\n"},
      {"named by the votes that know Named",
       [](size_t, dirdocs_netstatus *d) {
         add_known_flag(d, "Named");
         add_flag(&d->relays[0], "Named");
       },
       0, " Named "},
      {"unnamed by the votes that know Unnamed",
       [](size_t, dirdocs_netstatus *d) {
         add_known_flag(d, "Unnamed");
         add_flag(&d->relays[0], "Unnamed");
       },
       0, " Unnamed "},
      {"Ed25519 identities split",
       [](size_t v, dirdocs_netstatus *d) {
         // Votes 0, 2 and 4 give 'a', votes 1 and 3 give 'b'. Three is a majority of the votes
         // cast but short of five of nine, so the identity is not agreed on.
         d->relays[0].ed25519_id[0] = char('a' + v % 2);
       },
       0, "NoEdConsensus"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string text = with(5, r.change);
    ASSERT_NE("", text);
    const std::string e = entry(text, r.relay);
    // A null line means the relay must be missing, so there is no entry to search.
    if (!r.s_line) {
      EXPECT_EQ("", e);
      continue;
    }
    EXPECT_NE(std::string::npos, e.find(r.s_line)) << e;
  }
}

TEST_F(ConsensusRules, TheLargestGroupOfEqualEntriesWins) {
  // Two votes agree on relay 0's descriptor; three others each give
  // another one.
  const std::string text = with(5, [](size_t v, dirdocs_netstatus *d) {
    // Votes 2, 3 and 4 each write another first byte, so the groups have 2, 1, 1 and 1 votes. Two
    // votes are enough to win; no majority is needed.
    if (v >= 2)
      d->relays[0].descriptor_digest[0] = char(v);
  });
  const std::string e = entry(text, 0);
  ASSERT_NE("", e);
  // Only the "r" lines are compared, as they carry the descriptor digest; the other lines are
  // computed by rules of their own.
  const std::string r_line = dirdocs_entry(relays[0], dirdocs_form::consensus_ns);
  EXPECT_EQ(r_line.substr(0, r_line.find('\n')), e.substr(0, e.find('\n')));
}

TEST_F(ConsensusRules, Bandwidths) {
  struct row {
    const char *name;
    change_fn change;
    std::string w_line;
  };
  const std::string self = std::to_string(relays[0].bandwidth_kb);
  const row rows[] = {
      {"measured by three: their low median",
       [](size_t v, dirdocs_netstatus *d) {
         // The votes give 500, 600 and 700, whose middle value is 600. Three measurements are
         // enough, so the line has no Unmeasured mark.
         if (v < 3)
           d->relays[0].measured_kb = int64_t(500 + 100 * v);
       },
       "w Bandwidth=600\n"},
      {"measured by two, three measure: capped self-reported",
       [](size_t v, dirdocs_netstatus *d) {
         // Relay 0 has two measurements, one too few, so its self-reported value is used. Vote 2
         // measures relay 1 only to bring the measuring votes to three, which is what turns the
         // cap on; in the next row nobody measures and the same value is uncapped.
         if (v < 2)
           d->relays[0].measured_kb = 5000;
         if (v == 2)
           d->relays[1].measured_kb = 5000;
       },
       "w Bandwidth=20 Unmeasured=1\n"},
      {"nobody measures: self-reported",
       [](size_t, dirdocs_netstatus *) {},
       "w Bandwidth=" + self + " Unmeasured=1\n"},
      {"maxunmeasuredbw agreed",
       [](size_t v, dirdocs_netstatus *d) {
         // The parameters are one line separated by spaces, hence the leading space. All five
         // votes give 77, so it replaces the cap of 20 seen above.
         d->params += " maxunmeasuredbw=77";
         if (v < 2)
           d->relays[0].measured_kb = 5000;
         if (v == 2)
           d->relays[1].measured_kb = 5000;
       },
       "w Bandwidth=77 Unmeasured=1\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string e = entry(with(5, r.change), 0);
    EXPECT_NE(std::string::npos, e.find(r.w_line)) << e;
  }
}

// A guard's fraction is the low median of more than two votes' values.
TEST_F(ConsensusRules, GuardFraction) {
  const size_t guard = 0;
  const std::string nick = relays[guard].nickname;
  // Builds a change in which the first N_GIVING votes state a fraction. The count is captured by
  // value because the change is used after this call has returned.
  auto giving = [&](size_t n_giving) {
    return [&, n_giving](size_t v, dirdocs_netstatus *d) {
      // All five votes set Guard, even those without a fraction, so the tests differ only in how
      // many values are given.
      add_flag(&d->relays[guard], "Guard");
      if (v >= n_giving)
        return;
      // Votes 0, 1 and 2 give 10, 20 and 30, so the median is 20.
      const std::string fraction = std::to_string(10 * (v + 1));
      // The edit works on the rendered vote after the change has returned, so it holds copies of
      // its strings. It finds the relay's "r" line, then the next "w" line, and inserts before the
      // newline that ends it.
      d->edit = [nick, fraction](std::string *text) {
        const size_t r = text->find("\nr " + nick + " ");
        const size_t w = text->find("\nw Bandwidth=", r);
        text->insert(text->find('\n', w + 1), " GuardFraction=" + fraction);
      };
    };
  };
  const std::string three = entry(with(5, giving(3)), guard);
  EXPECT_NE(std::string::npos, three.find(" GuardFraction=20\n")) << three;
  // With only 10 and 20 given the entry is still listed, but without a fraction.
  const std::string two = entry(with(5, giving(2)), guard);
  EXPECT_NE("", two);
  EXPECT_EQ(std::string::npos, two.find("GuardFraction")) << two;
}

TEST_F(ConsensusRules, HeaderValues) {
  struct row {
    const char *name;
    size_t n_votes;
    change_fn change;
    const char *line;
    bool present;
  };
  const row rows[] = {
      {"one vote short of 32-38: highest method", 4,
       [](size_t v, dirdocs_netstatus *d) {
         // Three of four votes support 35 to 38. That is more than two thirds, so the highest of
         // them is used although one vote lacks it.
         if (v == 3)
           d->consensus_methods = "32 33 34";
       },
       "consensus-method 38\n", true},
      {"two of three votes for 35-38: 34", 3,
       [](size_t v, dirdocs_netstatus *d) {
         // Two of three is exactly two thirds and not more, so 35 to 38 are out; 34 is the highest
         // method that all three votes list.
         if (v == 2)
           d->consensus_methods = "32 33 34";
       },
       "consensus-method 34\n", true},
      {"two values of nine: not enough", 2,
       [](size_t v, dirdocs_netstatus *d) {
         // Vote 0 gives 1 and vote 1 gives 5. Two values are too few among nine authorities, so
         // the parameter is left out and not settled by either.
         d->params += v ? " foo=5" : " foo=1";
       },
       "foo=", false},
      {"three values: their low median", 3,
       [](size_t v, dirdocs_netstatus *d) {
         // The votes give 1, 5 and 3 in this order. Sorted, the middle one is 3, which is neither
         // the first nor the last value given.
         d->params += " foo=" + std::to_string(v == 0 ? 1 : v == 1 ? 5 : 3);
       },
       " foo=3", true},
      {"versions listed by more than half", 5,
       [](size_t v, dirdocs_netstatus *d) {
         // Versions 0.2.0 and 0.1.0 have three of five votes, 0.3.0 has two. The consensus writes
         // the winners in ascending order, whatever order the votes used.
         d->client_versions = v < 3 ? "0.2.0,0.1.0" : "0.3.0";
       },
       "\nclient-versions 0.1.0,0.2.0\n", true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string text = with(r.n_votes, r.change);
    ASSERT_NE("", text);
    EXPECT_EQ(r.present, text.find(r.line) != std::string::npos) << text;
  }
}

TEST_F(ConsensusRules, MicrodescriptorFlavour) {
  // Method 34 writes no publication time; the digest three votes give
  // wins over the one two others give.
  std::string ours(32, 'x'), theirs(32, 'y');
  const std::string text = with(
      5,
      [&](size_t v, dirdocs_netstatus *d) {
        // Every vote is limited to 32 to 34, since the usual list would settle on 38.
        d->consensus_methods = "32 33 34";
        d->relays[0].md_digest_override = v < 3 ? ours : theirs;
      },
      FLAV_MICRODESC);
  ASSERT_NE("", text);
  const std::string e = entry(text, 0);
  EXPECT_NE(std::string::npos, e.find(" 2038-01-01 00:00:00 ")) << e;
  // The fixture's relay was not touched by the votes' changes, so it needs the winning digest too
  // before the expected entry is rendered from it.
  relays[0].md_digest_override = ours;
  const std::string md = dirdocs_entry(relays[0], dirdocs_form::consensus_md);
  const size_t m = md.find("\nm ") + 1;
  // The "m" line is compared with its newline, so a longer digest that merely starts alike would
  // not pass.
  EXPECT_NE(std::string::npos, e.find(md.substr(m, md.find('\n', m) - m + 1)))
      << e;
}

// Names bound by the votes that know Named and Unnamed, and what happens
// when they disagree: a nickname bound to two relays, or named by one vote
// and unnamed by another, is Unnamed for every relay that carries it; one
// relay named differently by two votes keeps the winning entry's nickname.
TEST_F(ConsensusRules, NamingConflicts) {
  // Each row calls this for every vote: naming flags are judged among the votes that know them, so
  // no vote may fall out of the count.
  auto knows_naming = [](dirdocs_netstatus *d) {
    add_known_flag(d, "Named");
    add_known_flag(d, "Unnamed");
  };
  struct row {
    const char *name;
    change_fn change;
    const char *nickname;  // the entry looked at
    const char *flag;      // the naming flag it carries; null: neither
    const char *logged;    // null: no conflict logged
  };
  const row rows[] = {
      {"named alike by every vote",
       [&](size_t, dirdocs_netstatus *d) {
         knows_naming(d);
         add_flag(&d->relays[0], "Named");
       },
       nullptr, "Named", nullptr},
      {"one nickname named for two relays",
       [&](size_t, dirdocs_netstatus *d) {
         knows_naming(d);
         // Both relays now share one nickname, so looking up relay 0 by name returns whichever of
         // the two is listed first; the expected flag is the same for both.
         d->relays[1].nickname = d->relays[0].nickname;
         add_flag(&d->relays[0], "Named");
         add_flag(&d->relays[1], "Named");
       },
       nullptr, "Unnamed", nullptr},
      {"named by two votes, unnamed by a third",
       [&](size_t v, dirdocs_netstatus *d) {
         knows_naming(d);
         // Vote 2 alone says Unnamed and the other four say Named. One such vote is enough, the
         // majority does not decide.
         add_flag(&d->relays[0], v == 2 ? "Unnamed" : "Named");
       },
       nullptr, "Unnamed", nullptr},
      {"a relay named alpha by three votes and beta by two",
       [&](size_t v, dirdocs_netstatus *d) {
         knows_naming(d);
         // The nickname is replaced in all five votes, so the generated name is not in the text
         // and the row looks for alpha, which has three votes against two.
         d->relays[0].nickname = v < 3 ? "alpha" : "beta";
         add_flag(&d->relays[0], "Named");
       },
       "alpha", "Named", "Conflict on naming for router: alpha vs beta"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    logs.clear();
    const std::string text = with(5, r.change);
    ASSERT_NE("", text);
    const std::string e =
        r.nickname ? entry_named(text, r.nickname) : entry(text, 0);
    ASSERT_NE("", e) << text;
    const std::string s_line = e.substr(e.find("\ns ") + 1);
    // The added space lets the last flag on the line match as well. With a space on both sides, "
    // Named " cannot match inside "Unnamed".
    const std::string flags = s_line.substr(0, s_line.find('\n')) + " ";
    EXPECT_EQ(r.flag && !strcmp(r.flag, "Named"),
              flags.find(" Named ") != std::string::npos)
        << flags;
    // Both flags are checked in each row, so an entry that carried Named and Unnamed together
    // would fail.
    EXPECT_EQ(r.flag && !strcmp(r.flag, "Unnamed"),
              flags.find(" Unnamed ") != std::string::npos)
        << flags;
    if (r.logged) {
      EXPECT_TRUE(logs.has(r.logged));
    } else {
      EXPECT_FALSE(logs.has("Conflict on naming"));
    }
  }
}

// A weight scale of 0 is read as 1: the consensus is made, its weights
// written in units of 1, and nothing divides by zero.
TEST_F(ConsensusRules, ZeroWeightScaleCountsAsOne) {
  const std::string text = with(5, [](size_t, dirdocs_netstatus *d) {
    const size_t at = d->params.find("bwweightscale=");
    ASSERT_NE(std::string::npos, at) << d->params;
    // Replaces the parameter up to the next space. If it is the last one, find gives npos and the
    // replacement runs to the end of the string.
    d->params.replace(at, d->params.find(' ', at) - at, "bwweightscale=0");
  });
  ASSERT_NE("", text);
  // The parameter is published as voted, with its 0; only its use is corrected. The weights below
  // and the accessor on the parsed consensus both work with 1.
  EXPECT_NE(std::string::npos, text.find(" bwweightscale=0")) << text;
  const std::string weights = line_of(text, "bandwidth-weights ");
  EXPECT_NE(std::string::npos, weights.find(" Wbm=1 ")) << weights;
  networkstatus_t *ns = parse(text);
  ASSERT_NE(nullptr, ns);
  EXPECT_EQ(1, networkstatus_get_weight_scale_param(ns));
  // parse() hands over a new document that the fixture does not keep, unlike the votes, so the
  // test frees it itself.
  networkstatus_vote_free(ns);
}

}  // namespace
