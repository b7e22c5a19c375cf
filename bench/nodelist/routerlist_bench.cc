// The router list taking 7000 descriptors from its store at start-up:
// each add costs three map inserts, a node and a few checks, so its time
// per descriptor should stay within a small multiple of one raw digest-map
// insert (BM_raw_digestmap_set). A forced store rebuild of the same
// descriptors is compared with writing their bytes in one file.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerstore.h"
#include "lib/container/map.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

// Four benchmarks share one lazily built environment and one set of sizes, and come in two pairs:
// map insert against router add, counted in descriptors, and raw file write against store rebuild,
// counted in bytes. set_digest gives the map keys and the routers the same digest pattern. The
// router and node lists belong to the whole process, so a benchmark that fills them also frees
// them, or the next one would meet the same digests again.
constexpr int kDescriptors = 7000;
constexpr size_t kTextLen = 2000;  // about a real descriptor's size

// The index fills the first bytes and the salt the last, with zeros between, so different indexes
// never collide. Salts 1 and 2 keep a router's identity digest apart from its descriptor digest.
void set_digest(char *out, int i, uint8_t salt) {
  memset(out, 0, DIGEST_LEN);
  memcpy(out, &i, sizeof(i));
  out[DIGEST_LEN - 1] = char(salt);
}

routerinfo_t *make_ri(int i, time_t now) {
  auto *ri =
      static_cast<routerinfo_t *>(vek_malloc_zero(sizeof(routerinfo_t)));
  signed_descriptor_t *sd = &ri->cache_info;
  set_digest(sd->identity_digest, i, 1);
  set_digest(sd->signed_descriptor_digest, i, 2);
  // Each router is a second older than the one before, so the oldest is 6999 seconds, under two
  // hours, behind now.
  sd->published_on = now - i;
  // The zeroed struct would otherwise hold 0, which is a real list position.
  sd->routerlist_index = -1;
  std::string text = "router relay" + std::to_string(i) + " 10.0.0.1 9001\n";
  // Padding brings every body to exactly 2000 bytes whatever the digits in its name, which the
  // byte counts of the store benchmarks rely on.
  text.resize(kTextLen, 'x');
  sd->signed_descriptor_body = vek_strdup(text.c_str());
  sd->signed_descriptor_len = text.size();
  ri->nickname = vek_strdup("relay");
  ri->platform = vek_strdup("Vek 0.1.0");
  vek_addr_from_ipv4h(&ri->ipv4_addr, 0x0a000000u + uint32_t(i));
  ri->ipv4_orport = 9001;
  vek_addr_make_null(&ri->ipv6_addr, AF_INET6);
  ri->cert_expiration_time = INT64_MAX;
  return ri;
}

struct env {
  env() : options(dir.path().c_str()) {
    init_logging(1);
    options.get()->UseMicrodescriptors = 0;
    update_approx_time(time(nullptr));
  }
  // Members are built in declaration order, and options needs the directory's path, so dir has to
  // stay first.
  temp_dir dir;
  scoped_options options;
};

env &the_env() {
  static env e;
  return e;
}

void BM_raw_digestmap_set(benchmark::State &state) {
  the_env();
  std::vector<std::string> keys;
  for (int i = 0; i < kDescriptors; ++i) {
    char d[DIGEST_LEN];
    set_digest(d, i, 1);
    keys.emplace_back(d, DIGEST_LEN);
  }
  for (auto _ : state) {
    digestmap_t *map = digestmap_new();
    for (const std::string &k : keys)
      digestmap_set(map, k.data(), map);
    // The map's own address served as a non-null value for every key, so no destructor is passed
    // for the values.
    digestmap_free(map, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * kDescriptors);
}

void BM_router_add_from_cache(benchmark::State &state) {
  const time_t now = time(nullptr);
  the_env();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<routerinfo_t *> ris;
    for (int i = 0; i < kDescriptors; ++i)
      ris.push_back(make_ri(i, now));
    state.ResumeTiming();
    const char *msg;
    for (routerinfo_t *ri : ris)
      router_add_to_routerlist(ri, &msg, 1, 0);
    // Emptying both lists off the clock makes the next iteration insert into empty maps too,
    // instead of meeting its own duplicates.
    state.PauseTiming();
    routerlist_free_all();
    nodelist_free_all();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDescriptors);
}

void fill_list(time_t now) {
  const char *msg;
  for (int i = 0; i < kDescriptors; ++i)
    router_add_to_routerlist(make_ri(i, now), &msg, 1, 0);
}

void BM_raw_write_store_bytes(benchmark::State &state) {
  env &e = the_env();
  const std::string bytes(size_t(kDescriptors) * kTextLen, 'x');
  const std::string fname = e.dir.sub("raw-store");
  for (auto _ : state)
    write_bytes_to_file(fname.c_str(), bytes.data(), bytes.size(), 1);
  state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}

void BM_router_rebuild_store(benchmark::State &state) {
  the_env();
  fill_list(time(nullptr));
  routerlist_t *rl = router_get_routerlist();
  for (auto _ : state)
    router_rebuild_store(RRS_FORCE | RRS_DONT_REMOVE_OLD, &rl->desc_store);
  // Counts 7000 times 2000, or 14,000,000 bytes per rebuild, the same as the raw write.
  state.SetBytesProcessed(state.iterations() * int64_t(kDescriptors) *
                          int64_t(kTextLen));
  routerlist_free_all();
  nodelist_free_all();
}

}  // namespace

BENCHMARK(BM_raw_digestmap_set);
BENCHMARK(BM_router_add_from_cache);
BENCHMARK(BM_raw_write_store_bytes);
BENCHMARK(BM_router_rebuild_store);
BENCHMARK_MAIN();
