// Evaluating addresses against policies (the ExitRelay 1 policy and a
// 500-entry one) and against a short policy, each beside the bare loop of
// masked compares and port checks over the same entries. Random IPv4 and
// IPv6 addresses and ports, drawn once.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/or/policy/exit_policy.h"
#include "core/or/policy/policies.h"
#include "ext/siphash/siphash.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

// Allocation counting through the sanitizer runtime's malloc hooks, when
// the bench runs under one; otherwise the counter reads -1.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void *, size_t),
    void (*free_hook)(const volatile void *)) __attribute__((weak));

namespace {

// Running total since the hooks went in. Readers take a difference of two readings, so it is not
// reset between benchmarks.
long allocations = 0;

// Runs inside malloc itself, so it must not allocate; it only bumps the counter.
void count_malloc(const volatile void *, size_t) { ++allocations; }
void ignore_free(const volatile void *) {}

bool allocation_hooks_installed() {
  // The symbol is weak, so its address is null when no sanitizer runtime is linked, and the first
  // operand keeps the call from jumping to null. Being static, the hooks are installed once,
  // however many benchmarks ask.
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks &&
      __sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free);
  return installed;
}

// Allocations per iteration since BEFORE, or -1 when they cannot be
// counted.
double allocations_per_call(long before, const benchmark::State &state) {
  if (!allocation_hooks_installed())
    return -1;
  // Call this after the timed loop, when the iteration count is final: 8192 allocations over 4096
  // iterations give 2.
  return double(allocations - before) / double(state.iterations());
}

struct probe_t {
  vek_addr_t addr;
  uint16_t port;
};

void setup_once() {
  static const bool done = [] {
    const sipkey key = {1, 2};
    siphash_set_global_key(&key);
    init_logging(1);
    return true;
  }();
  (void)done;
}

const std::vector<probe_t> &probes() {
  static const std::vector<probe_t> p = [] {
    // The fixed seed gives every benchmark here the same probes, so a policy call and its bare
    // loop see equal work.
    std::mt19937 rng(38);
    // The size is a power of two because the timed loops wrap their index with the mask 4095;
    // change both together.
    std::vector<probe_t> out(4096);
    for (auto &pr : out) {
      if (rng() % 2) {
        vek_addr_from_ipv4h(&pr.addr, uint32_t(rng()));
      } else {
        uint8_t b[16];
        for (auto &x : b)
          x = uint8_t(rng());
        vek_addr_from_ipv6_bytes(&pr.addr, b);
      }
      // The remainder is 0 to 65534, so ports run from 1 to 65535 and 0 is not drawn.
      pr.port = uint16_t(1 + rng() % 65535);
    }
    return out;
  }();
  return p;
}

// policies: 0 the ExitRelay 1 policy, 1 a 500-entry one.
smartlist_t *policy_for(int which) {
  setup_once();
  smartlist_t *out = nullptr;
  if (which == 0) {
    vek_addr_t own;
    vek_addr_parse(&own, "198.51.100.7");
    smartlist_t *addrs = smartlist_new();
    // The list holds a pointer to the local address, which therefore has to live until parsing is
    // done; only the list is freed afterwards.
    smartlist_add(addrs, &own);
    policies_parse_exit_policy(nullptr, &out,
                               EXITCFG_REJECT_PRIVATE | EXITCFG_ADD_DEFAULT,
                               addrs);
    smartlist_free(addrs);
    return out;
  }
  std::mt19937 rng(500);
  std::string text;
  for (int i = 0; i < 499; ++i) {
    text += (rng() % 2 ? "accept " : "reject ");
    text += std::to_string(rng() % 224) + "." + std::to_string(rng() % 256) +
            ".0.0/16:" + std::to_string(1 + rng() % 1024) + "-" +
            std::to_string(1025 + rng() % 60000) + ",";
  }
  // The 500th item, after the 499 random ones.
  text += "accept *4:*";
  append_exit_policy_string(&out, text.c_str());
  return out;
}

void BM_compare_addr_to_policy(benchmark::State &state) {
  smartlist_t *policy = policy_for(int(state.range(0)));
  const auto &pr = probes();
  size_t i = 0;
  // Installs the hooks before the baseline is read; left to the report after the loop, they would
  // miss the loop's allocations.
  allocation_hooks_installed();
  const long before = allocations;
  for (auto _ : state) {
    // The mask wraps the index without a division: 4095 is followed by 4096 & 4095, which is 0.
    const probe_t &p = pr[i++ & 4095];
    benchmark::DoNotOptimize(
        compare_vek_addr_to_addr_policy(&p.addr, p.port, policy));
  }
  state.counters["allocs_per_call"] = allocations_per_call(before, state);
  state.counters["entries"] = smartlist_len(policy);
  addr_policy_list_free(policy);
}
BENCHMARK(BM_compare_addr_to_policy)->Arg(0)->Arg(1);

// The floor: the same first-match walk with nothing but the masked compare
// and the port check.
void BM_bare_masked_compare_loop(benchmark::State &state) {
  smartlist_t *policy = policy_for(int(state.range(0)));
  const auto &pr = probes();
  size_t i = 0;
  for (auto _ : state) {
    const probe_t &p = pr[i++ & 4095];
    int result = 0;
    for (int k = 0; k < smartlist_len(policy); ++k) {
      auto *e = static_cast<const addr_policy_t *>(smartlist_get(policy, k));
      // The port test comes first because it is cheap and short-circuits the address compare: port
      // 80 against 200-5000 fails at once.
      if (e->prt_min <= p.port && p.port <= e->prt_max &&
          vek_addr_compare_masked(&p.addr, &e->addr, e->maskbits,
                                  CMP_EXACT) == 0) {
        result = int(e->policy_type);
        break;
      }
    }
    // Keeps the compiler from dropping the walk; 0 stands for no match.
    benchmark::DoNotOptimize(result);
  }
  addr_policy_list_free(policy);
}
BENCHMARK(BM_bare_masked_compare_loop)->Arg(0)->Arg(1);

// Goes through the summary text of the exit policy. The text and the full policy are freed here;
// the caller frees the result with short_policy_free.
short_policy_t *short_policy_for_exit() {
  smartlist_t *policy = policy_for(0);
  char *summary = policy_summarize(policy, AF_INET);
  short_policy_t *sp = parse_short_policy(summary);
  vek_free(summary);
  addr_policy_list_free(policy);
  return sp;
}

void BM_compare_to_short_policy(benchmark::State &state) {
  short_policy_t *sp = short_policy_for_exit();
  const auto &pr = probes();
  size_t i = 0;
  allocation_hooks_installed();
  const long before = allocations;
  for (auto _ : state) {
    const probe_t &p = pr[i++ & 4095];
    // The address is null on each call, so only the port varies, as in the bare port loop below.
    benchmark::DoNotOptimize(
        compare_vek_addr_to_short_policy(nullptr, p.port, sp));
  }
  state.counters["allocs_per_call"] = allocations_per_call(before, state);
  short_policy_free(sp);
}
BENCHMARK(BM_compare_to_short_policy);

void BM_bare_port_range_loop(benchmark::State &state) {
  short_policy_t *sp = short_policy_for_exit();
  const auto &pr = probes();
  size_t i = 0;
  for (auto _ : state) {
    const probe_t &p = pr[i++ & 4095];
    bool found = false;
    // Stops at the first range holding the port, both ends included; a port in none costs a walk
    // over all entries.
    for (unsigned k = 0; k < sp->n_entries && !found; ++k)
      found = sp->entries[k].min_port <= p.port &&
              p.port <= sp->entries[k].max_port;
    benchmark::DoNotOptimize(found);
  }
  short_policy_free(sp);
}
BENCHMARK(BM_bare_port_range_loop);

}  // namespace
