// Exit policies: building from options, pruning (checked against
// evaluation), the general-exit test, summaries and short policies.
#include "core/or/policy/exit_policy.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/or/policy_test_util.h"
#include "support/addr_of.h"
#include "support/log_capture.h"

namespace {

using rows_t = std::vector<std::string>;

// Holds just the rejected ports from the rows that ExitRelayOne expects. The private networks and
// the relay's own address leave no trace here, since a summary names ports and no addresses.
const char *const DEFAULT_IPV4_SUMMARY =
    "reject 25,119,135-139,445,563,1214,4661-4666,6346-6429,6699,6881-6999";

// Takes over S: the text is copied, then freed, so a call can sit directly inside EXPECT_EQ
// without leaking. A null turns into the visible text "(null)", because building a std::string
// from a null pointer is undefined.
std::string take(char *s) {
  std::string out = s ? s : "(null)";
  vek_free(s);
  return out;
}

// This relay's exit policy under OPTIONS (installed), with IPV4 as its
// own address when given.
smartlist_t *exit_policy_of(const std::string &options,
                            const char *ipv4 = nullptr) {
  // The options object lives only until this function returns, while the list it produced goes to
  // the caller, who must free it; the tests do so by putting it in a scoped_policy.
  installed_options o(options);
  smartlist_t *out = nullptr;
  // Left unset when no address is given, which is harmless only because the call below then passes
  // a null pointer instead of its address.
  vek_addr_t a;
  if (ipv4)
    a = addr_of(ipv4);
  // A fatal ASSERT cannot be used in a function that returns a value, so a failure is recorded
  // here and the caller still gets whatever OUT holds.
  EXPECT_EQ(0, policies_parse_exit_policy_from_options(
                   o.get(), ipv4 ? &a : nullptr, nullptr, &out));
  return out;
}

// Two ways to end up as a non-exit: setting nothing, and setting ExitRelay 0, which wins over an
// explicit accept line. Both leave the same two entries, IPv4 first.
TEST(ExitPolicy, DefaultsMakeNoExit) {
  installed_options o;
  EXPECT_TRUE(policy_using_default_exit_options(o.get()));
  scoped_policy p(exit_policy_of(""));
  EXPECT_EQ((rows_t{"reject *4:*", "reject *6:*"}), policy_rows(p.p));
  scoped_policy off(exit_policy_of("ExitRelay 0\nExitPolicy accept *:80\n"));
  EXPECT_EQ((rows_t{"reject *4:*", "reject *6:*"}), policy_rows(off.p));
  // ExitPolicy alone, with ExitRelay left unset, already counts as a choice by the operator, so
  // the defaults test turns false.
  installed_options set("ExitPolicy accept *:80\n");
  EXPECT_FALSE(policy_using_default_exit_options(set.get()));
}

// The order of the rows carries meaning because the first match wins. IPv6Exit is not set, so IPv6
// is refused as a whole at the top and no later IPv6 entry survives. The private networks and the
// relay's own address come next, then the refused ports, and the catch-all accept has to be last
// or it would hide them.
TEST(ExitPolicy, ExitRelayOne) {
  scoped_policy p(exit_policy_of("ExitRelay 1\n", "198.51.100.7"));
  rows_t expected = {"reject *6:*",
                     "reject 0.0.0.0/8:*",
                     "reject 169.254.0.0/16:*",
                     "reject 127.0.0.0/8:*",
                     "reject 192.168.0.0/16:*",
                     "reject 10.0.0.0/8:*",
                     "reject 172.16.0.0/12:*",
                     "reject 198.51.100.7:*",
                     "reject *4:25",
                     "reject *4:119",
                     "reject *4:135-139",
                     "reject *4:445",
                     "reject *4:563",
                     "reject *4:1214",
                     "reject *4:4661-4666",
                     "reject *4:6346-6429",
                     "reject *4:6699",
                     "reject *4:6881-6999",
                     "accept *4:*"};
  EXPECT_EQ(expected, policy_rows(p.p));
  // Three private /8 networks are refused on all ports here (0, 127 and 10), yet port 80 is not
  // summarized as rejected. In the PolicySummary table three public /8 networks are enough to do
  // that, so private space does not count toward the total.
  EXPECT_EQ(DEFAULT_IPV4_SUMMARY, take(policy_summarize(p.p, AF_INET)));
  EXPECT_EQ("reject 1-65535", take(policy_summarize(p.p, AF_INET6)));
}

// The summary comes out in the accept form, with neighbouring ports joined: 79, 80 and 81 become
// 79-81. The expected text is spelled out in full, so a change to the reduced port list must be
// repeated here.
TEST(ExitPolicy, ReducedPolicySummary) {
  scoped_policy p(exit_policy_of("ExitRelay 1\nReducedExitPolicy 1\n"));
  const std::string summary = take(policy_summarize(p.p, AF_INET));
  const std::string expected =
      "accept 20-23,43,53,79-81,88,110,143,194,220,389,443,464-465,531,"
      "543-544,554,563,587,636,706,749,873,902-904,981,989-995,1194,1220,"
      "1293,1500,1533,1677,1723,1755,1863,2082-2083,2086-2087,2095-2096,"
      "2102-2104,3128,3389,3690,4321,4643,5050,5190,5222-5223,5228,5900,"
      "6660-6669,6679,6697,8000,8008,8074,8080,8082,8087-8088,8232-8233,"
      "8332-8333,8443,8888,9418,9999-10000,11371,18080-18081,18089,19294,"
      "19638,50002,64738";
  EXPECT_EQ(expected, summary);
  // Measures the port list without its keyword: the seven characters of "accept " are taken off
  // the total first.
  EXPECT_EQ(401u, summary.size() - strlen("accept "));
}

// BridgeRelay overrides the effect of ExitRelay 1: neither the port rejects nor the final accept
// of ExitRelayOne may show up, and the list closes with a plain refusal.
TEST(ExitPolicy, BridgeGetsNoBuiltInList) {
  scoped_policy p(exit_policy_of("ExitRelay 1\nBridgeRelay 1\n"));
  const rows_t rows = policy_rows(p.p);
  // Calling back() on an empty vector is undefined, so an empty list has to stop the test here.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ("reject *4:*", rows.back());
  EXPECT_EQ(rows.end(), std::find(rows.begin(), rows.end(), "reject *4:25"));
  const vek_addr_t v4 = addr_of("8.8.8.8"), v6 = addr_of("[2001:db8::1]");
  // The rows alone do not prove that nothing gets through, so an ordinary public address of each
  // family is also evaluated on a port that a normal exit would accept.
  EXPECT_EQ(POLICY_REJECTED, compare_vek_addr_to_addr_policy(&v4, 80, p.p));
  EXPECT_EQ(POLICY_REJECTED, compare_vek_addr_to_addr_policy(&v6, 80, p.p));
}

// With private rejection off and IPv6Exit on, nothing is put ahead of the operator's entries.
// Their closing "reject *:*" covers whatever could follow, so the built-in list leaves no rows
// behind them. Each star has become one entry per family.
TEST(ExitPolicy, ConfiguredLinesAndFailures) {
  scoped_policy p(exit_policy_of(
      "ExitPolicy accept *:443, reject *:*\nExitPolicyRejectPrivate 0\n"
      "IPv6Exit 1\n"));
  EXPECT_EQ((rows_t{"accept *4:443", "accept *6:443", "reject *4:*",
                    "reject *6:*"}),
            policy_rows(p.p));
  EXPECT_EQ("accept 443", take(policy_summarize(p.p, AF_INET6)));

  // The first entry is valid and the second is not; one bad entry is enough to make the whole call
  // return -1.
  installed_options bad("ExitPolicy accept *:80, accept nowhere:80\n");
  smartlist_t *out = nullptr;
  log_capture logs;
  EXPECT_EQ(-1, policies_parse_exit_policy_from_options(bad.get(), nullptr,
                                                        nullptr, &out));
  // Freed after the failure as well, so the test does not depend on what a failed call leaves in
  // OUT.
  addr_policy_list_free(out);
}

// Of five addresses only the two public ones earn an entry. The private, multicast and null ones
// are passed over, and the IPv6 one is used only when the second argument is 1.
TEST(ExitPolicy, RejectOwnAddresses) {
  vek_addr_t addrs[] = {addr_of("198.51.100.1"), addr_of("[2001:db8::1]"),
                        addr_of("10.1.2.3"), addr_of("224.0.0.1"),
                        addr_of("0.0.0.0")};
  // The list borrows pointers into the array above, so ADDRS must outlive it, and freeing the list
  // must not free its elements.
  smartlist_t *configured = smartlist_new();
  for (auto &a : addrs)
    smartlist_add(configured, &a);
  installed_options o;
  scoped_policy v4only, both;
  policies_parse_exit_policy_reject_private(&v4only.p, 0, configured, 0, 0);
  policies_parse_exit_policy_reject_private(&both.p, 1, configured, 0, 0);
  // The list goes away before the rows are read, so the comparisons below use only what the calls
  // stored in the policies.
  smartlist_free(configured);
  EXPECT_EQ(rows_t{"reject 198.51.100.1:*"}, policy_rows(v4only.p))
      << "internal, multicast and null addresses need no entry";
  EXPECT_EQ((rows_t{"reject 198.51.100.1:*", "reject [2001:db8::1]:*"}),
            policy_rows(both.p));
  scoped_policy star;
  policies_exit_policy_append_reject_star(&star.p);
  EXPECT_EQ((rows_t{"reject *4:*", "reject *6:*"}), policy_rows(star.p));
}

TEST(ExitPolicy, RedundanciesRemoved) {
  struct row_t {
    const char *name;
    const char *policy;
    rows_t expected;
  } rows[] = {
      {"after covering entries", "reject *4:*, accept 1.2.3.4:80, accept *6:*",
       {"reject *4:*", "accept *6:*"}},
      {"inside an earlier entry", "accept 10.0.0.0/8:*, reject 10.1.0.0/16:80",
       {"accept 10.0.0.0/8:*"}},
      {"covered later by same kind",
       "reject 10.1.0.0/16:80, reject 10.0.0.0/8:*, accept *4:*",
       {"reject 10.0.0.0/8:*", "accept *4:*"}},
      {"kept behind an overlapping other kind",
       "reject 10.1.2.0/24:80, accept 10.1.0.0/16:80, reject 10.0.0.0/8:*",
       {"reject 10.1.2.0/24:80", "accept 10.1.0.0/16:80",
        "reject 10.0.0.0/8:*"}},
      {"shadowed by an earlier other kind",
       "reject 10.1.0.0/16:80, accept 10.1.2.0/24:80, reject 10.0.0.0/8:*",
       {"reject 10.0.0.0/8:*"}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    scoped_policy p(policy_of(r.policy));
    // Works on the list in place, so the rows must be read after this call.
    exit_policy_remove_redundancies(p.p);
    EXPECT_EQ(r.expected, policy_rows(p.p));
  }
}

// Random small policies over a few networks and ports evaluate alike
// before and after pruning: exactly for a known address and port. With the
// port unknown, a pruned entry that could never match no longer raises
// doubt, so "probably" may become certain; the yes/no answer and every
// certain answer stay. An unknown address is judged by the first entry of
// either family that covers the port, which pruning may drop in favour of
// one of the other family, so that check runs on IPv4-only policies.
void expect_same_partial(addr_policy_result_t before,
                         addr_policy_result_t after) {
  // Folds the four results into a plain answer, with each "probably" counted on its own side.
  const auto yes = [](addr_policy_result_t r) {
    return r == POLICY_ACCEPTED || r == POLICY_PROBABLY_ACCEPTED;
  };
  EXPECT_EQ(yes(before), yes(after));
  // The check works in one direction only. Probably accepted may turn into accepted, but accepted
  // turning into probably accepted fails here even though both mean yes.
  if (before == POLICY_ACCEPTED || before == POLICY_REJECTED) {
    EXPECT_EQ(before, after);
  }
}

std::string random_policy(std::mt19937 &rng, bool ipv4_only) {
  static const char *const nets4[] = {"*4", "10.0.0.0/8", "10.1.0.0/16",
                                      "10.1.2.3", "11.0.0.0/8"};
  // The plain "*" belongs in this table and not the IPv4 one because it expands to both families
  // and would put IPv6 entries into an IPv4-only policy.
  static const char *const nets_any[] = {"*6", "[2001:db8::]/32",
                                         "[2001:db8::1]", "*"};
  static const char *const ports[] = {"*", "80", "80-443", "1-79", "443",
                                      "22-80"};
  std::string text;
  const int n = 1 + int(rng() % 7);
  for (int i = 0; i < n; ++i) {
    if (i)
      text += ",";
    text += (rng() % 2) ? "accept " : "reject ";
    // One index runs over both tables laid end to end. With five IPv4 names, a pick of 6 means
    // nets_any[1], "[2001:db8::]/32"; for an IPv4-only policy the pick stays between 0 and 4.
    const size_t pick = rng() % (std::size(nets4) +
                                 (ipv4_only ? 0 : std::size(nets_any)));
    text += pick < std::size(nets4) ? nets4[pick]
                                    : nets_any[pick - std::size(nets4)];
    text += ":";
    text += ports[rng() % std::size(ports)];
  }
  return text;
}

// The probe addresses walk outward through the networks: the exact host, then the /16, the /8, the
// other /8, and one that only a star can match, with a similar walk for IPv6. The ports sit on and
// just beside the ends of the ranges, such as 79, 80 and 81; port 0 stands for unknown.
TEST(ExitPolicy, PruningKeepsEveryAnswer) {
  const char *const probes[] = {"10.1.2.3", "10.1.9.9", "10.9.9.9", "11.2.3.4",
                                "12.0.0.1", "[2001:db8::1]", "[2001:db8::2]",
                                "[2002::1]"};
  const uint16_t probe_ports[] = {0, 1, 22, 79, 80, 81, 443, 444, 65535};
  // A fixed seed makes failures repeatable. The C++ standard fixes the output of mt19937, and
  // random_policy uses plain remainders instead of library distributions, whose results may differ
  // between implementations.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 600; ++round) {
    // Odd rounds are IPv4-only, which gives 300 policies of each sort.
    const bool ipv4_only = round % 2;
    const std::string text = random_policy(rng, ipv4_only);
    SCOPED_TRACE(text);
    // The same text is parsed twice because pruning changes its list, and the untouched one serves
    // as the reference.
    scoped_policy before(policy_of(text)), after(policy_of(text));
    // A null policy accepts everything, so two failed parses would agree on every probe and the
    // round would prove nothing.
    ASSERT_NE(nullptr, before.p);
    exit_policy_remove_redundancies(after.p);
    for (const char *probe : probes) {
      const vek_addr_t a = addr_of(probe);
      for (uint16_t port : probe_ports) {
        SCOPED_TRACE(std::string(probe) + ":" + std::to_string(port));
        const auto b = compare_vek_addr_to_addr_policy(&a, port, before.p);
        const auto f = compare_vek_addr_to_addr_policy(&a, port, after.p);
        // Known ports need identical results, and the fatal check ends the test at the first
        // mismatch instead of repeating it for other probes.
        if (port)
          ASSERT_EQ(b, f);
        else
          expect_same_partial(b, f);
      }
    }
    for (uint16_t port : probe_ports) {
      // Port 0 is left out because with address and port both unknown the evaluation rejects even
      // under "accept *:*", so there is nothing to compare.
      if (port == 0 || !ipv4_only)
        continue;
      SCOPED_TRACE("unknown address, port " + std::to_string(port));
      expect_same_partial(
          compare_vek_addr_to_addr_policy(nullptr, port, before.p),
          compare_vek_addr_to_addr_policy(nullptr, port, after.p));
    }
  }
}

// Both 80 and 443 must be open to a large enough block of public space. One /8 is enough and a /9,
// half its size, is not. An accept placed after a covering reject counts for nothing.
TEST(ExitPolicy, GeneralExit) {
  struct row_t {
    const char *name;
    const char *policy;
    bool allow_private;
    bool expected;
  } rows[] = {
      {"private /8 only", "accept 10.0.0.0/8:80, accept 10.0.0.0/8:443, reject *:*",
       false, false},
      {"private /8 allowed", "accept 10.0.0.0/8:80, accept 10.0.0.0/8:443, reject *:*",
       true, true},
      {"public /8", "accept 11.0.0.0/8:80,accept 11.0.0.0/8:443,reject *:*",
       false, true},
      {"public /9", "accept 11.0.0.0/9:80,accept 11.0.0.0/9:443,reject *:*",
       false, false},
      {"port 443 missing", "accept *:80, reject *:*", false, false},
      {"rejected first", "reject *4:*, accept *:*", false, false},
      {"default list", "reject *:25, accept *:*", false, true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    // Whether private space counts is read from the installed options and not from an argument, so
    // they have to be in place before the check runs.
    installed_options o(r.allow_private ? "DirAllowPrivateAddresses 1\n" : "");
    scoped_policy p(policy_of(r.policy));
    EXPECT_EQ(r.expected, exit_policy_is_general_exit(p.p));
  }
  installed_options o;
  // A missing policy is no general exit, although the evaluation functions treat a null policy as
  // accepting.
  EXPECT_FALSE(exit_policy_is_general_exit(nullptr));
}

// A port is reported as rejected only once enough address space refuses it. Two /8 networks, 2 *
// 2^24 = 33554432 addresses, still leave port 80 accepted, and a third tips it; for IPv6 a /32 is
// too little and a /15 is enough. In the other direction, accepting a single host does not make a
// port accepted. The results use the shorter wording, "reject 80" and not "accept 1-79,81-65535".
TEST(PolicySummary, Table) {
  struct row_t {
    const char *policy;
    sa_family_t family;
    const char *expected;
  } rows[] = {
      {"accept *:*", AF_INET, "accept 1-65535"},
      {"reject *:*", AF_INET, "reject 1-65535"},
      {"reject 10.0.0.0/8:*, accept *:*", AF_INET, "accept 1-65535"},
      {"reject 1.0.0.0/8:80, reject 2.0.0.0/8:80, reject 3.0.0.0/8:80, "
       "accept *:*",
       AF_INET, "reject 80"},
      {"reject 1.0.0.0/8:80, reject 2.0.0.0/8:80, accept *:*", AF_INET,
       "accept 1-65535"},
      {"accept *:80, accept *:443, reject *:*", AF_INET, "accept 80,443"},
      {"accept 1.2.3.4:80, reject *:*", AF_INET, "reject 1-65535"},
      {"accept *6:22, reject *:*", AF_INET6, "accept 22"},
      {"reject [2001:db8::]/32:22, accept *:*", AF_INET6, "accept 1-65535"},
      {"reject [2001:db8::]/15:22, accept *:*", AF_INET6, "reject 22"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.policy);
    scoped_policy p(policy_of(r.policy));
    EXPECT_EQ(r.expected, take(policy_summarize(p.p, r.family)));
  }
}

TEST(PolicySummary, LongTextsAreCut) {
  // Every other port accepted: both texts run far past the limit.
  std::string text;
  // Ports 1, 3, 5 up to 1999 give 1000 single ports, and no two of them can be joined into a
  // range.
  for (int port = 1; port < 2000; port += 2)
    text += "accept *:" + std::to_string(port) + ",";
  text += "reject *:*";
  scoped_policy p(policy_of(text));
  const std::string s = take(policy_summarize(p.p, AF_INET));
  // Fatal because the subtraction below is unsigned and would wrap for a text under seven
  // characters. The rfind call with position 0 tests for a prefix.
  ASSERT_EQ(0u, s.rfind("accept 1,3,5,", 0));
  EXPECT_LE(s.size(), 1000u);
  EXPECT_LE(s.size() - 7, 993u);
  // The cut must not leave a dangling comma, and the shortened text must still be readable by
  // parse_short_policy.
  EXPECT_NE(',', s.back());
  short_policy_t *sp = parse_short_policy(s.c_str());
  ASSERT_NE(nullptr, sp);
  short_policy_free(sp);
}

struct short_row {
  const char *name;
  std::string text;
  const char *written;  // NULL: refused
  // Looked at only for refused rows, where part of the logged message is enough.
  const char *warning = nullptr;
};

// An item that does not start with a digit, like "foo", is skipped, while one that starts as a
// number and goes wrong, like "80x" or "80-", refuses the whole summary. A summary left without
// any range is refused too.
TEST(ShortPolicy, ParseAndWrite) {
  installed_options o;
  std::string thousand = "accept ", thousand_one;
  // No comma follows the last number, so adding ",1001" below gives exactly one entry too many.
  // Neighbouring ports are not merged on parsing, so 1 to 1000 count as 1000 ranges.
  for (int i = 1; i <= 1000; ++i)
    thousand += std::to_string(i) + (i < 1000 ? "," : "");
  thousand_one = thousand + ",1001";
  // One row keeps a raw pointer into THOUSAND, so that string must neither change nor go away
  // while the rows are in use.
  const std::vector<short_row> rows = {
      {"two ranges", "accept 80,443", "accept 80,443"},
      {"ranges", "reject 1-24,26-65535", "reject 1-24,26-65535"},
      {"unknown form skipped", "accept 80,foo,443", "accept 80,443"},
      {"port 0", "accept 0", nullptr, "Found bad entry in policy summary"},
      {"port 70000", "accept 70000", nullptr,
       "Found bad entry in policy summary"},
      {"backwards range", "accept 80-22", nullptr,
       "Found bad entry in policy summary"},
      {"trailing bytes", "accept 80x", nullptr,
       "Found bad entry in policy summary"},
      {"open range", "accept 80-", nullptr, "Found bad entry"},
      {"no entries", "accept ", nullptr,
       "Found no port-range entries in summary"},
      {"only unknown", "accept foo", nullptr,
       "Found no port-range entries in summary"},
      {"bad keyword", "allow 80", nullptr,
       "Unrecognized policy summary keyword"},
      {"no space", "accept80", nullptr, "Unrecognized policy summary keyword"},
      {"1000 ranges", thousand, thousand.c_str()},
      {"1001 ranges", thousand_one, nullptr, "Impossibly long policy summary"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    log_capture logs;
    short_policy_t *p = parse_short_policy(r.text.c_str());
    if (!r.written) {
      EXPECT_EQ(nullptr, p);
      EXPECT_TRUE(logs.has(LOG_WARN, r.warning));
      continue;
    }
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(r.written, take(write_short_policy(p)));
    short_policy_free(p);
  }
}

// A summary holds no addresses, so an acceptance is never better than "probably" here, while a
// refusal is certain. Ports outside an accept list are refused and ports outside a reject list are
// let through.
TEST(ShortPolicy, Compare) {
  installed_options o;
  short_policy_t *reject25 = parse_short_policy("reject 25");
  short_policy_t *accept80 = parse_short_policy("accept 80-81");
  short_policy_t *star = parse_short_policy("reject 1-65535");
  ASSERT_TRUE(reject25 && accept80 && star);
  const vek_addr_t pub = addr_of("8.8.8.8"), priv = addr_of("10.0.0.1"),
                   lo = addr_of("127.0.0.1");
  EXPECT_EQ(POLICY_PROBABLY_ACCEPTED,
            compare_vek_addr_to_short_policy(&pub, 80, reject25));
  EXPECT_EQ(POLICY_REJECTED, compare_vek_addr_to_short_policy(&pub, 25, reject25));
  // An unknown address is still judged by its port, and 81 shows that the upper end of a range is
  // included.
  EXPECT_EQ(POLICY_PROBABLY_ACCEPTED,
            compare_vek_addr_to_short_policy(nullptr, 81, accept80));
  EXPECT_EQ(POLICY_REJECTED, compare_vek_addr_to_short_policy(&pub, 82, accept80));
  EXPECT_EQ(POLICY_REJECTED, compare_vek_addr_to_short_policy(&priv, 80, accept80))
      << "internal addresses are refused while ClientRejectInternalAddresses";
  EXPECT_EQ(POLICY_REJECTED, compare_vek_addr_to_short_policy(&lo, 80, accept80));
  EXPECT_TRUE(short_policy_is_reject_star(star));
  EXPECT_FALSE(short_policy_is_reject_star(reject25));
  {
    // Lives in its own block so that the override covers this one comparison. The address and port
    // are those refused above, so only the option can explain the different result.
    installed_options internal_ok("ClientRejectInternalAddresses 0\n");
    EXPECT_EQ(POLICY_PROBABLY_ACCEPTED,
              compare_vek_addr_to_short_policy(&priv, 80, accept80));
  }
  short_policy_free(reject25);
  short_policy_free(accept80);
  short_policy_free(star);
}

}  // namespace

namespace {

// Keeps a question's return value, answer and error apart, since a return of 0 does not promise an
// answer.
struct getinfo_result {
  int rv;
  std::string answer;  // "(none)" when not answered
  std::string error;
};

// The answer is owned by the caller and freed after copying. The error text is a const pointer
// that is only read, never freed.
getinfo_result getinfo(const char *question) {
  char *answer = nullptr;
  const char *errmsg = nullptr;
  getinfo_result r;
  r.rv = getinfo_helper_policies(nullptr, question, &answer, &errmsg);
  r.answer = answer ? answer : "(none)";
  r.error = errmsg ? errmsg : "";
  vek_free(answer);
  return r;
}

// Keys with fixed answers work on a client, while those about the relay's own policy need server
// mode.
TEST(ExitPolicyGetinfo, Keys) {
  installed_options client;
  EXPECT_EQ(DEFAULT_EXIT_POLICY, getinfo("exit-policy/default").answer);
  EXPECT_EQ(
      "reject 0.0.0.0/8:*,reject 169.254.0.0/16:*,reject 127.0.0.0/8:*,"
      "reject 192.168.0.0/16:*,reject 10.0.0.0/8:*,reject 172.16.0.0/12:*,"
      "reject [::]/8:*,reject [fc00::]/7:*,reject [fe80::]/10:*,"
      "reject [fec0::]/10:*,reject [ff00::]/8:*,reject [::]/127:*",
      getinfo("exit-policy/reject-private/default").answer);
  const getinfo_result unknown = getinfo("exit-policy/nonsense");
  // An unrecognized key is not reported as a failure: it returns 0 and simply leaves the answer
  // unset.
  EXPECT_EQ(0, unknown.rv);
  EXPECT_EQ("(none)", unknown.answer);
  for (const char *key : {"exit-policy/full", "exit-policy/ipv4",
                          "exit-policy/ipv6",
                          "exit-policy/reject-private/relay"}) {
    SCOPED_TRACE(key);
    const getinfo_result r = getinfo(key);
    EXPECT_EQ(0, r.rv) << "not a server is a lasting answer";
    EXPECT_EQ("(none)", r.answer);
    EXPECT_EQ("Not running in server mode", r.error);
  }
  {
    installed_options relay("ORPort 9001\n");
    // The flag is set by hand beside the ORPort line, so that the helper sees a relay and gets
    // past the check for server mode.
    relay.get()->ORPort_set = 1;
    const getinfo_result r = getinfo("exit-policy/full");
    EXPECT_EQ(-1, r.rv) << "a relay without a descriptor yet may ask again";
    EXPECT_EQ("Descriptor still rebuilding - not ready yet", r.error);
  }
  installed_options none("ExitPolicyRejectPrivate 0\n");
  // No ORPort is set here, yet the key is answered, unlike in the loop above: with private
  // rejection off, the reply does not depend on server mode.
  EXPECT_EQ("", getinfo("exit-policy/reject-private/relay").answer);
}

}  // namespace
