// An exit's DATA road, per message: the dispatcher finds the command, the
// stream takes the message against its window and the body lands in the
// stream's output buffer. Beside it, in the same run, the raw primitive
// that bounds it: buf_add of the same 498 bytes. "allocs_per_cell" counts
// malloc calls in the timed loop.
#include <benchmark/benchmark.h>

#include "core/or/relay_bench_env.h"

#include <string>

#include "core/mainloop/connection.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conn_type.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/relay/relay.h"
#include "lib/buf/buffers.h"
#include "support/malloc_counter.h"

namespace {

constexpr size_t BODY_LEN = 498;

void report(benchmark::State &state, size_t mallocs) {
  const double cells = double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BODY_LEN));
  state.counters["allocs_per_cell"] = double(mallocs) / cells;
}

// An open exit stream on a relay circuit; its output is drained now and
// then, as its socket would.
void BM_DataDispatchToExitStream(benchmark::State &state) {
  relay_bench_env_init(std::nullopt);
  or_circuit_t *circ = or_circuit_new(1, nullptr);
  circ->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
  edge_connection_t *conn = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
  conn->base_.state = EXIT_CONN_STATE_OPEN;
  conn->base_.purpose = EXIT_PURPOSE_CONNECT;
  conn->is_dns_request = 1;  // no socket and no events
  conn->stream_id = 7;
  conn->on_circuit = &circ->base_;
  circ->n_streams = conn;
  const std::string body(BODY_LEN, 'd');
  relay_msg_t msg{};
  msg.command = RELAY_COMMAND_DATA;
  msg.stream_id = 7;
  msg.length = uint16_t(BODY_LEN);
  msg.body = reinterpret_cast<const uint8_t *>(body.data());
  const size_t before = malloc_calls();
  for (auto _ : state) {
    conn->deliver_window = 500;
    benchmark::DoNotOptimize(
        handle_relay_msg(&msg, &circ->base_, conn, nullptr, false));
    if (buf_datalen(conn->base_.outbuf) > (1u << 20))
      buf_clear(conn->base_.outbuf);
  }
  report(state, malloc_calls() - before);
  circ->n_streams = nullptr;
  connection_free_minimal(&conn->base_);
  circuit_free_all();
}
BENCHMARK(BM_DataDispatchToExitStream);

void BM_RawBufAdd(benchmark::State &state) {
  buf_t *buf = buf_new();
  const std::string body(BODY_LEN, 'd');
  const size_t before = malloc_calls();
  for (auto _ : state) {
    buf_add(buf, body.data(), body.size());
    if (buf_datalen(buf) > (1u << 20))
      buf_clear(buf);
  }
  report(state, malloc_calls() - before);
  buf_free(buf);
}
BENCHMARK(BM_RawBufAdd);

}  // namespace

BENCHMARK_MAIN();
