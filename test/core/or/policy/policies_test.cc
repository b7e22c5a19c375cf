// Address policies: entry syntax, expansion, interning, evaluation and the
// text forms.
#include "core/or/policy/policies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/or/policy_test_util.h"
#include "feature/dirparse/policy_parse.h"
#include "support/addr_of.h"
#include "support/log_capture.h"
#include "support/siphash_key.h"

namespace {

// Interning hashes with the process-wide key: install it before any test
// of this program runs.
struct siphash_environment : testing::Environment {
  // Google Test calls this once, after main has started the run and before the first test body.
  void SetUp() override { test_install_siphash_key(); }
};
// The variable exists only so that the registration happens during static initialization, before
// main can start the tests. Google Test owns the environment from then on, so it must not be
// deleted here.
const auto *const siphash_env =
    testing::AddGlobalTestEnvironment(new siphash_environment);

using rows_t = std::vector<std::string>;

// What "reject private:*" expands to, in exactly this order, six IPv4 networks before six IPv6
// ones. The comparisons are by position, so a reordered expansion fails as well.
const rows_t private_rejects = {
    "reject 0.0.0.0/8:*",    "reject 169.254.0.0/16:*", "reject 127.0.0.0/8:*",
    "reject 192.168.0.0/16:*", "reject 10.0.0.0/8:*",   "reject 172.16.0.0/12:*",
    "reject [::]/8:*",       "reject [fc00::]/7:*",     "reject [fe80::]/10:*",
    "reject [fec0::]/10:*",  "reject [ff00::]/8:*",     "reject [::]/127:*",
};

struct parse_row {
  const char *name;
  const char *value;
  // The action to assume for an entry that names none.
  int assume;
  rows_t expected;         // the entries, when the list parses
  const char *warning;     // a message that must be logged, or NULL
  // Tells a refused list, which comes back null, from one that parses but ends up with no entries.
  bool fails = false;
};

TEST(AddrPolicyParse, OptionValues) {
  rows_t private_accepts;
  for (const std::string &r : private_rejects)
    private_accepts.push_back("accept" + r.substr(6));
  // This is 8 + 125 = 133 characters, or 140 once "accept " is put in front. The row expects an
  // empty list and no failure. The string must outlive the rows, which point into it.
  const std::string too_long = "1.2.3.4:" + std::string(125, '1');
  const std::vector<parse_row> rows = {
      {"star is both families, IPv4 first", "accept *:80", ASSUME_NONE,
       {"accept *4:80", "accept *6:80"}, nullptr},
      {"star6", "accept *6:80, reject *4:22", ASSUME_NONE,
       {"accept *6:80", "reject *4:22"}, nullptr},
      {"accept6 star is IPv6 only", "accept6 *:80", ASSUME_NONE,
       {"accept *6:80"}, nullptr},
      {"accept6 with IPv4 is ignored", "accept6 1.2.3.4:80, accept 5.6.7.8:80",
       ASSUME_NONE, {"accept 5.6.7.8:80"},
       "IPv4 address '1.2.3.4:80' with accept6/reject6 field type in exit "
       "policy. Ignoring, but continuing to parse rules. (Use accept/reject "
       "with IPv4 addresses.)"},
      {"private in list order", "reject private:*", ASSUME_NONE,
       private_rejects, nullptr},
      {"accept6 private warns and expands", "accept6 private:*", ASSUME_NONE,
       private_accepts,
       "'private:*' expands into rules which apply to all private IPv4 and "
       "IPv6 addresses. (Use accept/reject private:* for IPv4 and IPv6.)"},
      {"private keeps its position", "accept 1.2.3.4:80, reject private:443",
       ASSUME_NONE,
       {"accept 1.2.3.4:80", "reject 0.0.0.0/8:443", "reject 169.254.0.0/16:443",
        "reject 127.0.0.0/8:443", "reject 192.168.0.0/16:443",
        "reject 10.0.0.0/8:443", "reject 172.16.0.0/12:443",
        "reject [::]/8:443", "reject [fc00::]/7:443", "reject [fe80::]/10:443",
        "reject [fec0::]/10:443", "reject [ff00::]/8:443",
        "reject [::]/127:443"},
       nullptr},
      {"assumed accept", "10.0.0.0/8", ASSUME_ACCEPT,
       {"accept 10.0.0.0/8:*"}, nullptr},
      {"assumed reject", "[2001:db8::]/32:80-81", ASSUME_REJECT,
       {"reject [2001:db8::]/32:80-81"}, nullptr},
      {"assumed action on star", "*:443", ASSUME_ACCEPT,
       {"accept *4:443", "accept *6:443"}, nullptr},
      {"a letter is not prefixed", "private:*", ASSUME_ACCEPT, {},
       "Expected 'accept' or 'reject'.", true},
      {"no assumed action", "10.0.0.0/8", ASSUME_NONE, {},
       "Expected 'accept' or 'reject'.", true},
      {"too long after prefixing is ignored", too_long.c_str(), ASSUME_ACCEPT,
       {}, "is too long."},
      {"bad address drops the list", "accept 1.2.3.4:80, accept foo:80",
       ASSUME_NONE, {}, "Malformed policy 'accept foo:80'. Discarding entire "
                        "policy list.", true},
      {"two arguments", "accept 1.2.3.4:80 5", ASSUME_NONE, {},
       "Malformed policy", true},
      {"unknown keyword", "allow *:80", ASSUME_NONE, {},
       "Expected 'accept' or 'reject'.", true},
      {"reject without ports is all ports", "reject *", ASSUME_NONE,
       {"reject *4:*", "reject *6:*"}, nullptr},
      {"empty entries are skipped", " , accept *4:80 ,,", ASSUME_NONE,
       {"accept *4:80"}, nullptr},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    log_capture logs;
    // Parsed while the log capture is active, otherwise the warnings checked below would be
    // missed.
    scoped_policy p(policy_of(r.value, r.assume));
    if (r.fails) {
      EXPECT_EQ(nullptr, p.p);
    } else {
      // A row with no expected entries must still yield a list, just an empty one. The check is
      // fatal because the rows are read from the list right after it.
      ASSERT_NE(nullptr, p.p);
      EXPECT_EQ(r.expected, policy_rows(p.p));
    }
    // Without a warning in the row the log is not checked at all, so such a row does not claim
    // that parsing was silent.
    if (r.warning) {
      EXPECT_TRUE(logs.has(LOG_WARN, r.warning));
    }
  }
}

// Parsing is all or nothing: the valid "accept *:22" must not reach the destination once the entry
// after it proves malformed.
TEST(AddrPolicyParse, FailureLeavesDestinationAlone) {
  scoped_policy p(policy_of("accept *4:80"));
  // Value-initialized, so the fields not set below are zero.
  config_line_t bad{};
  bad.key = const_cast<char *>("ExitPolicy");
  bad.value = const_cast<char *>("accept *:22, reject nonsense");
  log_capture logs;
  EXPECT_EQ(-1, parse_addr_policy(&bad, &p.p, ASSUME_NONE));
  EXPECT_EQ(rows_t{"accept *4:80"}, policy_rows(p.p));
  // No configuration at all counts as success and adds nothing, so the one original entry is still
  // alone.
  EXPECT_EQ(0, parse_addr_policy(nullptr, &p.p, ASSUME_NONE));
  EXPECT_EQ(1, smartlist_len(p.p));
}

// A null result has two meanings that only the flag separates. An IPv4 address under accept6 is
// merely ignored and reports 0, while port 99999, beyond the 65535 limit, reports 1 and makes the
// text an error.
TEST(AddrPolicyParse, ItemMalformedFlag) {
  struct row_t {
    const char *text;
    int assume;
    bool parsed;
    int malformed;
  } rows[] = {
      {"accept 1.2.3.4:80", ASSUME_NONE, true, 0},
      {"accept6 1.2.3.4:80", ASSUME_NONE, false, 0},
      {"accept 1.2.3.4:99999", ASSUME_NONE, false, 1},
      {"reject private", ASSUME_NONE, false, 1},
      {"accept\n-----BEGIN X-----\nAAAA\n-----END X-----", ASSUME_NONE, false,
       1},
      {"", ASSUME_NONE, false, 1},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    log_capture logs;
    // Starts at a value no row expects, so the parser has to write the flag on success and on
    // failure alike.
    int malformed = -1;
    addr_policy_t *p =
        router_parse_addr_policy_item_from_string(r.text, r.assume, &malformed);
    EXPECT_EQ(r.parsed, p != nullptr);
    EXPECT_EQ(r.malformed, malformed);
    addr_policy_free(p);
  }
}

TEST(AddrPolicyIntern, SharedRecordsAndReferenceCounts) {
  // Counts are taken relative to this starting point, so the checks do not depend on entries held
  // from elsewhere.
  const int base = addr_policy_interned_count();
  // Zeroed first, so the reference count and the canonical mark do not start out as garbage.
  addr_policy_t e{};
  e.policy_type = POLICY_TYPE_ACCEPT;
  e.addr = addr_of("192.0.2.0");
  e.maskbits = 24;
  e.prt_min = e.prt_max = 80;
  // The first call creates the shared record and the second finds it, which leaves two references
  // to one record, and so each call needs its own addr_policy_free.
  addr_policy_t *a = addr_policy_get_canonical_entry(&e);
  addr_policy_t *b = addr_policy_get_canonical_entry(&e);
  EXPECT_NE(&e, a) << "the caller's record is never kept";
  EXPECT_EQ(a, b);
  EXPECT_EQ(2, a->refcnt);
  EXPECT_TRUE(a->is_canonical);
  // Passing in a record that is already canonical returns it unchanged. No reference is added, so
  // this result must not be freed in addition to A and B.
  EXPECT_EQ(a, addr_policy_get_canonical_entry(a));
  EXPECT_EQ(2, a->refcnt) << "a canonical entry gains no reference";
  EXPECT_EQ(base + 1, addr_policy_interned_count());
  // The first free only lowers the count from 2 to 1, so the record stays in the table; the second
  // one removes it.
  addr_policy_free(b);
  EXPECT_EQ(base + 1, addr_policy_interned_count());
  addr_policy_free(a);
  EXPECT_EQ(base, addr_policy_interned_count());
}

// Lists are interned entry by entry, so equal entries are one record even when the lists differ. A
// and C are equal lists, while B shares only its two port 25 entries with them.
TEST(AddrPolicyIntern, ListsShareEntriesUntilTheLastIsFreed) {
  const int base = addr_policy_interned_count();
  smartlist_t *a = policy_of("reject *:25, accept 10.0.0.0/8:*, reject *:*");
  smartlist_t *b = policy_of("reject *:25,reject private:*");
  smartlist_t *c = policy_of("reject *:25, accept 10.0.0.0/8:*, reject *:*");
  EXPECT_TRUE(addr_policies_eq(a, c));
  EXPECT_FALSE(addr_policies_eq(a, b));
  EXPECT_TRUE(addr_policies_eq(nullptr, nullptr));
  EXPECT_EQ(smartlist_get(a, 0), smartlist_get(b, 0));
  // The IPv4 entry for port 25 heads all three lists, and each list holds a reference of its own.
  EXPECT_EQ(3, static_cast<addr_policy_t *>(smartlist_get(a, 0))->refcnt);
  // reject *4:25, *6:25, accept 10/8, reject *4:*, *6:* and 11 more private
  // networks (10/8 reject differs from the accept).
  EXPECT_EQ(base + 17, addr_policy_interned_count());
  // A and C use the same five records and B adds twelve private rejects, which makes the 17 above.
  // Once A and B are gone, C alone keeps its five alive.
  addr_policy_list_free(a);
  addr_policy_list_free(b);
  EXPECT_EQ(base + 5, addr_policy_interned_count());
  addr_policy_list_free(c);
  EXPECT_EQ(base, addr_policy_interned_count());
  EXPECT_EQ(0, base) << "no earlier test of this program keeps an entry";
}

// The table is torn down here while a list still holds an entry. Later tests parse policies again,
// so interning has to keep working after policies_free_all.
TEST(AddrPolicyIntern, ShutdownReportsWhatIsStillHeld) {
  smartlist_t *held = policy_of("accept *4:80");
  log_capture logs;
  policies_free_all();
  EXPECT_TRUE(logs.has(LOG_WARN,
                       "Still had 1 address policies cached at shutdown."));
  EXPECT_TRUE(logs.has(LOG_WARN, "  1 [1]: accept *4:80"));
  EXPECT_EQ(0, addr_policy_interned_count());
  // The holder still frees its entry after the table is gone.
  addr_policy_list_free(held);
  // Without this the warning from the first shutdown would still be in the log and the last check
  // would fail.
  logs.clear();
  policies_free_all();
  EXPECT_FALSE(logs.has("Still had"));
}

struct eval_row {
  const char *name;
  const char *policy;
  const char *addr;  // NULL: unknown address
  uint16_t port;     // 0: unknown port
  addr_policy_result_t expected;
};

TEST(AddrPolicyEval, FourResults) {
  const eval_row rows[] = {
      {"first match accepts", "accept 1.2.3.0/24:80, reject *:*", "1.2.3.4",
       80, POLICY_ACCEPTED},
      {"first match rejects", "reject 1.2.3.4:80, accept *:*", "1.2.3.4", 80,
       POLICY_REJECTED},
      {"no match accepts", "reject 1.2.3.4:80", "5.6.7.8", 80,
       POLICY_ACCEPTED},
      {"port out of range", "reject 1.2.3.4:80-81", "1.2.3.4", 82,
       POLICY_ACCEPTED},
      {"null address, no port", "accept *:*", "0.0.0.0", 0, POLICY_REJECTED},
      {"unknown address, no port", "accept *:*", nullptr, 0, POLICY_REJECTED},
      {"no port, narrower reject", "reject 1.2.3.4:80, accept *:*", "1.2.3.4",
       0, POLICY_PROBABLY_ACCEPTED},
      {"no port, other address", "reject 1.2.3.4:80, accept *:*", "5.6.7.8", 0,
       POLICY_ACCEPTED},
      {"no port, narrower accept", "accept 1.2.3.4:80, reject *:*", "1.2.3.4",
       0, POLICY_PROBABLY_REJECTED},
      {"no port, nothing decides", "reject 1.2.3.4:80", "1.2.3.4", 0,
       POLICY_PROBABLY_ACCEPTED},
      {"unknown address, narrower reject", "reject 1.2.3.0/24:80, accept *:*",
       nullptr, 80, POLICY_PROBABLY_ACCEPTED},
      {"unknown address, narrower accept", "accept 1.2.3.0/24:80, reject *:*",
       "0.0.0.0", 80, POLICY_PROBABLY_REJECTED},
      {"unknown address, other port", "reject 1.2.3.0/24:80, accept *:*",
       nullptr, 81, POLICY_ACCEPTED},
      {"unknown address, star decides", "reject *:80", nullptr, 80,
       POLICY_REJECTED},
      {"IPv6 never matches *4", "reject *4:*", "[2001:db8::1]", 80,
       POLICY_ACCEPTED},
      {"IPv4 never matches *6", "reject *6:*", "192.0.2.1", 80,
       POLICY_ACCEPTED},
      {"IPv6 prefix", "accept [2001:db8::]/32:*, reject *:*", "[2001:db8::5]",
       443, POLICY_ACCEPTED},
      {"IPv6 outside prefix", "accept [2001:db8::]/32:*, reject *:*",
       "[2001:db9::5]", 443, POLICY_REJECTED},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    scoped_policy p(policy_of(r.policy));
    // A null policy accepts everything, so a row that failed to parse could otherwise pass by
    // accident.
    ASSERT_NE(nullptr, p.p);
    vek_addr_t a;
    if (r.addr)
      a = addr_of(r.addr);
    EXPECT_EQ(r.expected,
              compare_vek_addr_to_addr_policy(r.addr ? &a : nullptr, r.port, p.p));
  }
  const vek_addr_t a = addr_of("1.2.3.4");
  // Having no policy at all means nothing is refused.
  EXPECT_EQ(POLICY_ACCEPTED, compare_vek_addr_to_addr_policy(&a, 80, nullptr));
}

// The first part reduces the four results to yes or no. The second asks whether a family is
// refused entirely: an accept ahead of the star spoils it for its own family only, and a star
// limited to port 80 or to the other family is not enough.
TEST(AddrPolicyEval, PermitsAndRejectStar) {
  scoped_policy p(policy_of("accept 1.2.3.4:80, reject *:*"));
  const vek_addr_t a = addr_of("1.2.3.4"), b = addr_of("5.6.7.8");
  EXPECT_EQ(1, addr_policy_permits_vek_addr(&a, 80, p.p));
  EXPECT_EQ(0, addr_policy_permits_vek_addr(&a, 0, p.p))
      << "probably rejected counts as rejected";
  EXPECT_EQ(0, addr_policy_permits_vek_addr(&b, 80, p.p));

  struct row_t {
    const char *policy;
    sa_family_t family;
    int expected;
  } rows[] = {
      {"reject *:*", AF_INET, 1},
      {"reject *:*", AF_INET6, 1},
      {"reject *4:*", AF_INET6, 0},
      {"reject *4:80", AF_INET, 0},
      {"accept 1.2.3.4:*, reject *:*", AF_INET, 0},
      {"accept 1.2.3.4:*, reject *:*", AF_INET6, 1},
      {"reject 10.0.0.0/8:*", AF_INET, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.policy) + (r.family == AF_INET ? " v4" : " v6"));
    scoped_policy q(policy_of(r.policy));
    // The last argument is 0 here, so a result of 1 has to come from the entries themselves.
    EXPECT_EQ(r.expected, policy_is_reject_star(q.p, r.family, 0));
  }
  // With no list to examine, a last argument of 1 gives the answer 1.
  EXPECT_EQ(1, policy_is_reject_star(nullptr, AF_INET, 1));
}

// The plain form marks the family in the star, as *4 or *6, while the other form marks IPv6 in the
// keyword and writes a bare star. Both shorten the text: a /32 on an IPv4 address is dropped and
// 1-65535 becomes a star.
TEST(AddrPolicyText, BothForms) {
  struct row_t {
    const char *entry;
    const char *plain;
    const char *desc;
  } rows[] = {
      {"reject *6:*", "reject *6:*", "reject6 *:*"},
      {"accept *4:80", "accept *4:80", "accept *:80"},
      {"accept 10.0.0.0/8:80-81", "accept 10.0.0.0/8:80-81",
       "accept 10.0.0.0/8:80-81"},
      {"reject 1.2.3.4/32:22", "reject 1.2.3.4:22", "reject 1.2.3.4:22"},
      {"accept [2001:db8::]/32:443", "accept [2001:db8::]/32:443",
       "accept6 [2001:db8::]/32:443"},
      {"reject [::1]:1-65535", "reject [::1]:*", "reject6 [::1]:*"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.entry);
    scoped_policy p(policy_of(r.entry));
    // A plain "*" would expand to two entries, so rows must name one family for the single-row
    // comparisons to hold.
    ASSERT_EQ(1, smartlist_len(p.p));
    EXPECT_EQ(rows_t{r.plain}, policy_rows(p.p, false));
    EXPECT_EQ(rows_t{r.desc}, policy_rows(p.p, true));
  }
  scoped_policy p(policy_of("accept [2001:db8::]/32:443"));
  char buf[64];
  // The result is the text length without its terminator. This entry takes 26 characters, so a
  // size of 26 must fail and 27 is the smallest that works.
  const int n = policy_write_item(buf, sizeof(buf),
                                  static_cast<addr_policy_t *>(smartlist_get(p.p, 0)), 0);
  // Must be fatal: a negative value turned into size_t below would claim a huge buffer and let the
  // writer run past BUF.
  ASSERT_GT(n, 0);
  EXPECT_EQ(-1, policy_write_item(buf, size_t(n), static_cast<addr_policy_t *>(
                                                      smartlist_get(p.p, 0)),
                                  0))
      << "no room for the NUL";
  EXPECT_EQ(n, policy_write_item(buf, size_t(n) + 1,
                                 static_cast<addr_policy_t *>(smartlist_get(p.p, 0)),
                                 0));
}

TEST(AddrPolicyText, DumpByFamily) {
  scoped_policy p(policy_of("accept *:80, reject 1.2.3.4:*, reject *:*"));
  // Copies the dump and frees it, so each check below is a single line; a null would show up as
  // "(null)".
  auto dump = [&](int v4, int v6) {
    char *s = policy_dump_to_string(p.p, v4, v6);
    std::string out = s ? s : "(null)";
    vek_free(s);
    return out;
  };
  // Entries keep their list order, and line breaks stand between them with none at the end. Each
  // flag only filters by family, which is why the single IPv4 host disappears when just IPv6 is
  // asked for.
  EXPECT_EQ("accept *:80\naccept6 *:80\nreject 1.2.3.4:*\nreject *:*\nreject6 *:*",
            dump(1, 1));
  EXPECT_EQ("accept *:80\nreject 1.2.3.4:*\nreject *:*", dump(1, 0));
  EXPECT_EQ("accept6 *:80\nreject6 *:*", dump(0, 1));
  EXPECT_EQ("", dump(0, 0));
}

}  // namespace
