// Serving a 2 MB stored object through the spool into an output drained
// 16 KiB at a time, against moving the same mapped bytes with a plain
// buf_add in the same run (counter "x_raw": spool time over raw time).
// Counter "max_queued": the most bytes ever waiting on the output, which
// must stay within one refill mark plus one chunk.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "core/mainloop/connection.h"
#include "feature/dircache/conscache.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircache/spooled_resource.h"
#include "feature/dircommon/dir_connection_st.h"
#include "lib/buf/buffers.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

constexpr size_t kEntryBytes = 2 << 20;
constexpr size_t kDrain = 16384;

// The store and its one 2 MB entry, made once.
struct spool_bench_store {
  temp_dir dir;
  scoped_options options{dir.path().c_str()};
  consensus_cache_t *cache = consensus_cache_open("diff-cache", 8);
  consensus_cache_entry_t *entry = nullptr;
  const uint8_t *body = nullptr;
  size_t len = 0;

  spool_bench_store() {
    std::string text(kEntryBytes, '\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = char('a' + (i * 7) % 26);
    config_line_t *labels = nullptr;
    config_line_append(&labels, "document-type", "consensus");
    entry = consensus_cache_add(
        cache, labels, reinterpret_cast<const uint8_t *>(text.data()),
        text.size());
    config_free_lines(labels);
    if (entry)
      consensus_cache_entry_get_body(entry, &body, &len);
  }
};

spool_bench_store &bench_store() {
  static spool_bench_store *store = new spool_bench_store;
  return *store;
}

// One response through the spool; the most bytes queued at once.
size_t serve_through_spool(consensus_cache_entry_t *entry) {
  dir_connection_t *conn = dir_connection_new(AF_INET);
  conn->base_.purpose = DIR_PURPOSE_SERVER;
  conn->base_.state = DIR_CONN_STATE_SERVER_WRITING;
  conn->spool = smartlist_new();
  smartlist_add(conn->spool, spooled_resource_new_from_cache_entry(entry));
  size_t max_queued = 0;
  buf_t *out = conn->base_.outbuf;
  do {
    connection_dirserv_flushed_some(conn);
    max_queued = std::max(max_queued, buf_datalen(out));
    buf_drain(out, std::min(kDrain, buf_datalen(out)));
  } while (conn->spool || buf_datalen(out));
  connection_free_(&conn->base_);
  return max_queued;
}

// The same bytes added at once and drained alike.
void serve_raw(const uint8_t *body, size_t len) {
  buf_t *out = buf_new();
  buf_add(out, reinterpret_cast<const char *>(body), len);
  while (buf_datalen(out))
    buf_drain(out, std::min(kDrain, buf_datalen(out)));
  buf_free(out);
}

double raw_seconds(const spool_bench_store &s) {
  constexpr int kRounds = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i)
    serve_raw(s.body, s.len);
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  return spent.count() / kRounds;
}

void BM_SpoolStoredEntry(benchmark::State &state) {
  spool_bench_store &s = bench_store();
  if (!s.body) {
    state.SkipWithError("no stored entry");
    return;
  }
  size_t max_queued = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    max_queued = std::max(max_queued, serve_through_spool(s.entry));
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  const double per_call = spent.count() / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.len));
  state.counters["x_raw"] = per_call / raw_seconds(s);
  state.counters["max_queued"] = double(max_queued);
  if (max_queued > DIRSERV_BUFFER_MIN + DIRSERV_CACHED_DIR_CHUNK_SIZE)
    state.SkipWithError("the output held more than a refill and a chunk");
}
BENCHMARK(BM_SpoolStoredEntry)->Unit(benchmark::kMillisecond);

void BM_RawBufAdd(benchmark::State &state) {
  spool_bench_store &s = bench_store();
  for (auto _ : state)
    serve_raw(s.body, s.len);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.len));
}
BENCHMARK(BM_RawBufAdd)->Unit(benchmark::kMillisecond);

}  // namespace
