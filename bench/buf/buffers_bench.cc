// Byte-buffer hot paths: fixed-size cells queued and taken one by one (the
// shape of relay traffic), and whole buffers handed over between linked
// connections.
#include <benchmark/benchmark.h>

#include <vector>

#include "lib/buf/buffers.h"

namespace {

constexpr size_t CELL_LEN = 514;

void BM_buf_cells(benchmark::State &state) {
  const size_t queued = size_t(state.range(0));
  buf_t *buf = buf_new();
  std::vector<char> cell(CELL_LEN, 'c');
  std::vector<char> out(CELL_LEN);
  // Fills the queue before timing, so each timed pass adds one cell and takes the oldest while the
  // depth stays put. Arg(0) empties the buffer on every pass; Arg(100) keeps 100 * 514 = 51,400
  // bytes waiting.
  for (size_t i = 0; i < queued; ++i)
    buf_add(buf, cell.data(), cell.size());
  for (auto _ : state) {
    buf_add(buf, cell.data(), cell.size());
    buf_get_bytes(buf, out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CELL_LEN));
  buf_free(buf);
}
BENCHMARK(BM_buf_cells)->Arg(0)->Arg(100);

void BM_buf_move_all(benchmark::State &state) {
  const size_t len = size_t(state.range(0));
  std::vector<char> data(len, 'm');
  buf_t *a = buf_new();
  buf_t *b = buf_new();
  buf_add(a, data.data(), data.size());
  for (auto _ : state) {
    // Moves the data across and back, so the next pass finds it in a again. Hence 2 * len bytes
    // are counted, 2 MiB a pass for 1 << 20.
    benchmark::DoNotOptimize(buf_move_all(b, a));
    benchmark::DoNotOptimize(buf_move_all(a, b));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * len));
  buf_free(a);
  buf_free(b);
}
BENCHMARK(BM_buf_move_all)->Arg(1 << 20);

void BM_buf_find_string_offset(benchmark::State &state) {
  buf_t *buf = buf_new();
  std::vector<char> body(size_t(state.range(0)), 'x');
  buf_add(buf, body.data(), body.size());
  // The body holds no \r, so the only match lies at the very end, after all 16,384 filler bytes.
  buf_add_string(buf, "\r\n\r\n");
  for (auto _ : state)
    benchmark::DoNotOptimize(buf_find_string_offset(buf, "\r\n\r\n", 4));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  buf_free(buf);
}
BENCHMARK(BM_buf_find_string_offset)->Arg(16384);

}  // namespace
