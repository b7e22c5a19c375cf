// The exit resolver against the loopback DNS fixture: literals, the cache
// and its shared lookups, reverse names, failures and their answer types,
// lifetimes and expiry on a set clock, the address family a stream gets,
// the resolver file and what a broken resolver does to the exit policy.
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "feature/relay/dns_internal.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"
#include "dns_test_env.h"

namespace {

constexpr uint8_t kConnect = EXIT_PURPOSE_CONNECT;
constexpr uint8_t kResolve = EXIT_PURPOSE_RESOLVE;

// One RESOLVED answer with TTL 60.
std::vector<uint8_t> answer(uint8_t type, const std::vector<uint8_t> &value) {
  std::vector<uint8_t> out = {type, uint8_t(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  out.insert(out.end(), {0, 0, 0, 60});
  return out;
}
std::vector<uint8_t> text(const char *s) {
  return std::vector<uint8_t>(s, s + strlen(s));
}
std::vector<uint8_t> error_answer(uint8_t type) {
  return answer(type, text("Error resolving hostname"));
}
const std::vector<uint8_t> kWebV4 = {127, 0, 0, 1};
const std::vector<uint8_t> kWebV6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 1};

cached_resolve_t *cache_entry(const char *name) {
  cached_resolve_t search{};
  snprintf(search.address, sizeof(search.address), "%s", name);
  return dns_get_cache_entry(&search);
}

void free_stream(edge_connection_t *conn) {
  connection_t *base = &conn->base_;
  connection_free(base);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Vek1, ExitDns, ::testing::Values(kSchemes[0]),
                         [](const auto &info) { return info.param.name; });

// Literal addresses answer at once, without a query, with TTL 1800.
TEST_P(ExitDns, LiteralsAnswerWithoutQuery) {
  struct literal_case {
    const char *name;
    const char *address;
    uint8_t purpose;
    std::vector<uint8_t> reply;  // RESOLVED body; empty for a connect
  } cases[] = {
      {"ipv4 resolve", "1.2.3.4", kResolve, answer(4, {1, 2, 3, 4})},
      {"ipv6 resolve", "2001:db8::1", kResolve,
       answer(6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"ipv4 connect", "1.2.3.4", kConnect, {}},
  };
  for (const literal_case &c : cases) {
    SCOPED_TRACE(c.name);
    edge_connection_t *conn = exit_stream(c.address, c.purpose);
    ASSERT_EQ(1, dns_resolve(conn));
    EXPECT_EQ(1800u, conn->answer_ttl);
    const std::vector<stream_reply_t> got = replies();
    if (c.purpose == kResolve) {
      ASSERT_EQ(1u, got.size());
      EXPECT_EQ(RELAY_COMMAND_RESOLVED, got[0].command);
      EXPECT_EQ(c.reply, got[0].body);
      EXPECT_EQ(nullptr, conn->on_circuit);
      free_stream(conn);
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(conn, relays_[kHops - 1]->n_streams);
    }
  }
  EXPECT_EQ(0, fixture_.queries());
}

// Names differing only in case share one entry and one query; later
// requests are answered from the cache.
TEST_P(ExitDns, NamesAreCaseFoldedAndShareOneQuery) {
  edge_connection_t *first = exit_stream("Web.TEST", kResolve, 0, 0, 5);
  edge_connection_t *second = exit_stream("web.test", kResolve, 0, 0, 6);
  ASSERT_EQ(0, dns_resolve(first));
  ASSERT_EQ(0, dns_resolve(second));
  EXPECT_EQ(EXIT_CONN_STATE_RESOLVING, first->base_.state);
  const std::vector<stream_reply_t> got = wait_replies(2);
  ASSERT_EQ(2u, got.size());
  for (const stream_reply_t &r : got) {
    EXPECT_EQ(RELAY_COMMAND_RESOLVED, r.command);
    EXPECT_EQ(answer(4, kWebV4), r.body);
  }
  EXPECT_EQ(nullptr, relays_[kHops - 1]->resolving_streams);

  edge_connection_t *cached = exit_stream("WEB.test", kResolve, 0, 0, 7);
  ASSERT_EQ(1, dns_resolve(cached));
  free_stream(cached);
  ASSERT_EQ(1u, replies().size());
  EXPECT_EQ(1, fixture_.queries("web.test", 1));
}

// Reverse names: a RESOLVE sends one PTR query and answers with the host
// name; a BEGIN or an internal address fails without a query.
TEST_P(ExitDns, ReverseNames) {
  struct reverse_case {
    const char *name;
    const char *address;
    uint8_t purpose;
    int result;
    std::vector<uint8_t> reply;  // empty: nothing sent
    int ptr_queries;
  } cases[] = {
      {"internal address", "1.0.0.10.in-addr.arpa", kResolve, -1,
       error_answer(0xF1), 0},
      {"connect to a reverse name", "4.3.2.1.in-addr.arpa", kConnect, -1, {},
       0},
      {"reverse resolve", "4.3.2.1.in-addr.arpa", kResolve, 0,
       answer(0, text("web.test")), 1},
  };
  for (const reverse_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.result, dns_resolve(exit_stream(c.address, c.purpose)));
    const std::vector<stream_reply_t> got =
        wait_replies(c.reply.empty() ? 0 : 1);
    if (c.reply.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(1u, got.size());
      EXPECT_EQ(c.reply, got[0].body);
    }
    EXPECT_EQ(c.ptr_queries, fixture_.queries("", 12));
  }
}

// A waiting stream that closes leaves the waiting list; the lookup goes
// on for the others, and the closed one hears nothing.
TEST_P(ExitDns, ClosingStreamLeavesTheWaitingList) {
  edge_connection_t *leaving = exit_stream("web.test", kConnect, 0, 80, 5);
  edge_connection_t *staying = exit_stream("web.test", kConnect, 0, 80, 6);
  ASSERT_EQ(0, dns_resolve(leaving));
  ASSERT_EQ(0, dns_resolve(staying));
  connection_dns_remove(leaving);
  assert_connection_edge_not_dns_pending(leaving);
  circuit_detach_stream(leaving->on_circuit, leaving);
  free_stream(leaving);

  ASSERT_TRUE(run_until([&] {
    return staying->base_.state == EXIT_CONN_STATE_CONNECTING;
  }));
  EXPECT_EQ(staying, relays_[kHops - 1]->n_streams);
  EXPECT_EQ(nullptr, relays_[kHops - 1]->resolving_streams);
  EXPECT_STREQ("127.0.0.1", fmt_addr(&staying->base_.addr));
  EXPECT_TRUE(replies().empty());
}

// Failed lookups: permanent ones answer 0xF1, transient ones (server
// failure, silence until the resolver gives up) 0xF0; a connect stream
// gets END RESOLVEFAILED.
TEST_P(ExitDns, FailuresGiveTheirAnswerTypes) {
  struct failure_case {
    const char *name;
    const char *address;
    uint8_t purpose;
    stream_reply_t reply;
  } cases[] = {
      {"nxdomain", "nx.test", kResolve,
       {RELAY_COMMAND_RESOLVED, kStream, error_answer(0xF1)}},
      {"server failure", "fail.test", kResolve,
       {RELAY_COMMAND_RESOLVED, kStream, error_answer(0xF0)}},
      {"silence", "silent.test", kResolve,
       {RELAY_COMMAND_RESOLVED, kStream, error_answer(0xF0)}},
      {"connect to a missing name", "missing.test", kConnect,
       {RELAY_COMMAND_END, kStream, {2}}},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, dns_resolve(exit_stream(c.address, c.purpose)));
    const std::vector<stream_reply_t> got = wait_replies(1, 5000);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(c.reply.command, got[0].command);
    EXPECT_EQ(c.reply.body, got[0].body);
  }
  EXPECT_EQ(30u, error_answer(0xF1).size());
}

// Lifetimes: answers are fuzzed into about five minutes or about an
// hour, and the entry lives as long as its shortest answer.
TEST_P(ExitDns, AnswerLifetimesAreClipped) {
  options_.get()->IPv6Exit = 1;
  struct lifetime_case {
    const char *name;
    long min_life, max_life;
  } cases[] = {
      {"short.test", 60, 540},  // TTLs 30 and 7200: the shorter wins
      {"long.test", 3360, 3840},
  };
  for (const lifetime_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, dns_resolve(exit_stream(c.name, kResolve)));
    ASSERT_EQ(1u, wait_replies(1).size());
    const cached_resolve_t *entry = cache_entry(c.name);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(RESOLVE_STATE_CACHED, entry->state);
    const long life = long(entry->expire - approx_time());
    EXPECT_GE(life, c.min_life);
    EXPECT_LE(life, c.max_life);
  }
  const cached_resolve_t *both = cache_entry("short.test");
  EXPECT_GE(both->ttl_ipv6, 3360u);
  EXPECT_LE(both->ttl_ipv6, 3840u);
}

// A lookup that never completes fails its streams with END TIMEOUT once
// its 300 seconds are up; the expiry runs with the next resolve.
TEST_P(ExitDns, PendingLookupTimesOutAfterFiveMinutes) {
  const time_t start = approx_time();
  ASSERT_EQ(0, dns_resolve(exit_stream("silent.test", kConnect)));
  update_approx_time(start + 299);
  ASSERT_EQ(0, dns_resolve(exit_stream("web.test", kResolve, 0, 0, 8)));
  EXPECT_TRUE(replies().empty());
  EXPECT_NE(nullptr, cache_entry("silent.test"));

  update_approx_time(start + 300);
  ASSERT_EQ(0, dns_resolve(exit_stream("long.test", kResolve, 0, 0, 9)));
  const std::vector<stream_reply_t> got = replies();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(RELAY_COMMAND_END, got[0].command);
  EXPECT_EQ(kStream, got[0].stream_id);
  EXPECT_EQ(std::vector<uint8_t>{7}, got[0].body);
  EXPECT_EQ(nullptr, cache_entry("silent.test"));
}

// Under memory pressure entries go in order of expiry, a quarter hour of
// future at a time, until enough is freed.
TEST_P(ExitDns, OutOfMemoryDropsEarliestExpiryFirst) {
  const time_t now = approx_time();
  const struct {
    const char *name;
    time_t life;
  } entries[] = {{"late.test", 5000}, {"soon.test", 100}, {"mid.test", 2000}};
  for (const auto &e : entries) {
    auto *r = new cached_resolve_t{};
    r->magic = CACHED_RESOLVE_MAGIC;
    r->state = RESOLVE_STATE_CACHED;
    r->minheap_idx = -1;
    snprintf(r->address, sizeof(r->address), "%s", e.name);
    dns_insert_cache_entry(r);
    set_expiry(r, now + e.life);
  }
  ASSERT_EQ(3u * sizeof(cached_resolve_t),
            dns_cache_total_allocation() - sizeof(cached_resolve_t *) * 53 -
                sizeof(ht_head<cached_resolve_t>));

  EXPECT_EQ(sizeof(cached_resolve_t), dns_cache_handle_oom(now, 1));
  EXPECT_EQ(nullptr, cache_entry("soon.test"));
  EXPECT_NE(nullptr, cache_entry("mid.test"));
  EXPECT_NE(nullptr, cache_entry("late.test"));

  EXPECT_EQ(2 * sizeof(cached_resolve_t),
            dns_cache_handle_oom(now, SIZE_MAX));
  EXPECT_TRUE(dns_cache_is_empty());
}

// The address family a stream is given, by its BEGIN flags and by which
// of the two addresses this relay's exit policy allows at its port.
TEST_P(ExitDns, FamilyChoice) {
  options_.get()->IPv6Exit = 1;
  rebuild_descriptor();
  ASSERT_EQ(0, dns_resolve(exit_stream("web.test", kResolve)));
  const std::vector<stream_reply_t> warm = wait_replies(1);
  ASSERT_EQ(1u, warm.size());
  std::vector<uint8_t> both = answer(4, kWebV4);
  const std::vector<uint8_t> v6 = answer(6, kWebV6);
  both.insert(both.end(), v6.begin(), v6.end());
  EXPECT_EQ(both, warm[0].body) << "a resolve gets IPv4 then IPv6";

  const std::vector<std::string> all = {"accept *:*"};
  struct family_case {
    const char *name;
    uint32_t flags;
    std::vector<std::string> policy;
    const char *address;
  } cases[] = {
      {"no flags", 0, all, "127.0.0.1"},
      {"ipv6 acceptable", 0x1, all, "127.0.0.1"},
      {"ipv6 preferred", 0x5, all, "::1"},
      {"ipv4 not acceptable", 0x3, all, "::1"},
      {"policy allows only ipv6", 0x1, {"reject *4:*", "accept *:*"}, "::1"},
      {"policy allows only ipv4", 0x5, {"reject *6:*", "accept *:*"},
       "127.0.0.1"},
  };
  for (const family_case &c : cases) {
    SCOPED_TRACE(c.name);
    set_exit_policy(c.policy);
    edge_connection_t *conn = exit_stream("web.test", kConnect, c.flags);
    ASSERT_EQ(1, dns_resolve(conn));
    EXPECT_STREQ(c.address, fmt_addr(&conn->base_.addr));
  }
  EXPECT_EQ(1, fixture_.queries("web.test", 1));
  EXPECT_EQ(1, fixture_.queries("web.test", 28));
}

// The resolver file: missing or empty falls back to 127.0.0.1; one that
// cannot be read fails the configuration, and the relay's exit policy
// becomes "reject *:*" until a configuration succeeds.
TEST_P(ExitDns, ResolverFile) {
  struct file_case {
    const char *name;
    std::string path;
    int init_result;
    int reject_star;
  } cases[] = {
      {"missing file", dir_.sub("absent.conf"), 0, 0},
      {"empty file", dir_.put("empty.conf", ""), 0, 0},
      {"a directory", dir_.path(), -1, 1},
      {"the fixture again", dir_.sub("resolv.conf"), 0, 0},
  };
  for (const file_case &c : cases) {
    SCOPED_TRACE(c.name);
    use_resolv_conf(c.path);
    EXPECT_EQ(c.init_result, dns_init());
    EXPECT_EQ(c.init_result < 0, has_dns_init_failed());
    rebuild_descriptor();
    EXPECT_EQ(c.reject_star, router_my_exit_policy_is_reject_star());
    if (c.init_result == 0) {
      ASSERT_EQ(1, number_of_configured_nameservers());
      vek_addr_t *ns = configured_nameserver_address(0);
      ASSERT_NE(nullptr, ns);
      EXPECT_STREQ("127.0.0.1", fmt_addr(ns));
      vek_free(ns);
    }
  }
  // Working again: a name resolves through the fixture.
  ASSERT_EQ(0, dns_resolve(exit_stream("web.test", kResolve)));
  const std::vector<stream_reply_t> got = wait_replies(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(answer(4, kWebV4), got[0].body);
}

// While the resolver is unusable, names are refused without a query.
TEST_P(ExitDns, BrokenResolverRefusesNames) {
  use_resolv_conf(dir_.path());
  ASSERT_EQ(-1, dns_init());
  ASSERT_EQ(-1, dns_resolve(exit_stream("web.test", kResolve)));
  const std::vector<stream_reply_t> got = replies();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(error_answer(0xF1), got[0].body);
  EXPECT_EQ(0, fixture_.queries());
}

// A nameserver that answers every unknown name with one address.
class HijackingDns : public ExitDns {
 protected:
  HijackingDns() : ExitDns({"--wildcard", "10.9.9.9"}) {}
};
INSTANTIATE_TEST_SUITE_P(Vek1, HijackingDns, ::testing::Values(kSchemes[0]),
                         [](const auto &info) { return info.param.name; });

// Bogus names answered with one address make it count as "not found";
// with five test addresses, the third one redirected declares the
// resolver useless and the relay stops exiting.
TEST_P(HijackingDns, HijackThresholds) {
  or_options_t *o = options_.get();
  o->ServerDNSDetectHijacking = 1;
  smartlist_t *names = smartlist_new();
  for (const char *n : {"t1.test", "t2.test", "t3.test", "t4.test", "t5.test"})
    smartlist_add(names, vek_strdup(n));
  for (char *old : smartlist_items<char>(o->ServerDNSTestAddresses))
    vek_free(old);
  smartlist_free(o->ServerDNSTestAddresses);
  o->ServerDNSTestAddresses = names;

  dns_launch_correctness_checks();
  // The resolver counts as hijacking after the first few answers; the
  // fixture logs the rest as they come, and a retry under load asks one
  // question twice (its letters' case may differ).
  const auto questions = [this] {
    std::set<std::string> distinct;
    for (std::string line : fixture_.lines()) {
      for (char &c : line)
        c = char(tolower(static_cast<unsigned char>(c)));
      if (line.rfind("query ", 0) == 0)
        distinct.insert(line);
    }
    return distinct.size();
  };
  ASSERT_TRUE(run_until([&] {
    return answer_is_wildcarded("10.9.9.9") && questions() >= 24;
  }, 60000));
  EXPECT_EQ(24u, questions());

  ASSERT_EQ(0, dns_resolve(exit_stream("other.test", kResolve)));
  std::vector<stream_reply_t> got = wait_replies(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(error_answer(0xF1), got[0].body) << "hijacked answer: not found";

  const struct {
    const char *name;
    bool broken_after;
  } steps[] = {{"t1.test", false}, {"t2.test", false}, {"t3.test", true}};
  for (const auto &s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(0, dns_resolve(exit_stream(s.name, kResolve)));
    ASSERT_EQ(1u, wait_replies(1).size());
    EXPECT_EQ(s.broken_after, dns_seems_to_be_broken());
  }
  rebuild_descriptor();
  EXPECT_EQ(1, router_my_exit_policy_is_reject_star());
  EXPECT_EQ(-1, dns_resolve(exit_stream("web.test", kResolve)));

  dns_reset_correctness_checks();
  EXPECT_FALSE(dns_seems_to_be_broken());
  rebuild_descriptor();
  EXPECT_EQ(0, router_my_exit_policy_is_reject_star());
}
