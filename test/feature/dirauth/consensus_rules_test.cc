// Each rule of the consensus computation shown by changing the votes of
// five (or fewer) of nine configured authorities: who is listed, which
// entry wins, the flags, bandwidths, versions, parameters, method and the
// microdescriptor digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "consensus_fixture.h"
#include "feature/nodelist/routerstatus_st.h"

namespace {

using change_fn = std::function<void(size_t vote, dirdocs_netstatus *)>;

struct ConsensusRules : consensus_fixture {
  void SetUp() override {
    consensus_fixture::SetUp();
    make(9, 4);
  }
  // The consensus of FLAVOR over N_VOTES votes changed by CHANGE.
  std::string with(size_t n_votes, const change_fn &change,
                   consensus_flavor_t flavor = FLAV_NS) {
    clear_votes();
    add_votes(n_votes, change);
    return compute(flavor);
  }
  // The entry of relay I in TEXT ("" when it is not listed).
  std::string entry(const std::string &text, size_t i) const {
    const size_t at = text.find("\nr " + relays[i].nickname + " ");
    if (at == std::string::npos)
      return "";
    const size_t end = text.find("\nr ", at + 1);
    const size_t footer = text.find("\ndirectory-footer", at + 1);
    return text.substr(at + 1, std::min(end, footer) - at);
  }
  // The index of the first relay that has FLAG.
  size_t with_flag(const char *flag) const {
    for (size_t i = 0; i < relays.size(); ++i)
      if (std::count(relays[i].flags.begin(), relays[i].flags.end(), flag))
        return i;
    return 0;
  }
};

void drop_flag(dirdocs_relay *r, const char *flag) {
  std::erase(r->flags, flag);
}

void add_flag(dirdocs_relay *r, const char *flag) {
  r->flags.push_back(flag);
  std::sort(r->flags.begin(), r->flags.end());
}

void add_known_flag(dirdocs_netstatus *d, const char *flag) {
  d->known_flags.push_back(flag);
  std::sort(d->known_flags.begin(), d->known_flags.end());
}

TEST_F(ConsensusRules, ARelayNeedsMoreThanHalfOfAllAuthorities) {
  // Five of nine vote; relay 0 is missing from one of them.
  const std::string text = with(5, [](size_t v, dirdocs_netstatus *d) {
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
         if (v >= 2)
           drop_flag(&d->relays[0], "Running");
       },
       0, nullptr},
      {"MiddleOnly exit",
       [exit](size_t, dirdocs_netstatus *d) {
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
         d->relays[0].ed25519_id[0] = char('a' + v % 2);
       },
       0, "NoEdConsensus"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string text = with(5, r.change);
    ASSERT_NE("", text);
    const std::string e = entry(text, r.relay);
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
    if (v >= 2)
      d->relays[0].descriptor_digest[0] = char(v);
  });
  const std::string e = entry(text, 0);
  ASSERT_NE("", e);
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
         if (v < 3)
           d->relays[0].measured_kb = int64_t(500 + 100 * v);
       },
       "w Bandwidth=600\n"},
      {"measured by two, three measure: capped self-reported",
       [](size_t v, dirdocs_netstatus *d) {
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
  auto giving = [&](size_t n_giving) {
    return [&, n_giving](size_t v, dirdocs_netstatus *d) {
      add_flag(&d->relays[guard], "Guard");
      if (v >= n_giving)
        return;
      const std::string fraction = std::to_string(10 * (v + 1));
      d->edit = [nick, fraction](std::string *text) {
        const size_t r = text->find("\nr " + nick + " ");
        const size_t w = text->find("\nw Bandwidth=", r);
        text->insert(text->find('\n', w + 1), " GuardFraction=" + fraction);
      };
    };
  };
  const std::string three = entry(with(5, giving(3)), guard);
  EXPECT_NE(std::string::npos, three.find(" GuardFraction=20\n")) << three;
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
         if (v == 3)
           d->consensus_methods = "32 33 34";
       },
       "consensus-method 38\n", true},
      {"two of three votes for 35-38: 34", 3,
       [](size_t v, dirdocs_netstatus *d) {
         if (v == 2)
           d->consensus_methods = "32 33 34";
       },
       "consensus-method 34\n", true},
      {"two values of nine: not enough", 2,
       [](size_t v, dirdocs_netstatus *d) {
         d->params += v ? " foo=5" : " foo=1";
       },
       "foo=", false},
      {"three values: their low median", 3,
       [](size_t v, dirdocs_netstatus *d) {
         d->params += " foo=" + std::to_string(v == 0 ? 1 : v == 1 ? 5 : 3);
       },
       " foo=3", true},
      {"versions listed by more than half", 5,
       [](size_t v, dirdocs_netstatus *d) {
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
        d->consensus_methods = "32 33 34";
        d->relays[0].md_digest_override = v < 3 ? ours : theirs;
      },
      FLAV_MICRODESC);
  ASSERT_NE("", text);
  const std::string e = entry(text, 0);
  EXPECT_NE(std::string::npos, e.find(" 2038-01-01 00:00:00 ")) << e;
  relays[0].md_digest_override = ours;
  const std::string md = dirdocs_entry(relays[0], dirdocs_form::consensus_md);
  const size_t m = md.find("\nm ") + 1;
  EXPECT_NE(std::string::npos, e.find(md.substr(m, md.find('\n', m) - m + 1)))
      << e;
}

}  // namespace
