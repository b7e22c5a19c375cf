// Throughput of a connection's write event into its socket and the peer
// connection's read event out of it, on the rate-limited path with
// buckets too large to pause anything, against the raw buffer calls
// moving the same bytes over the same socket pair. The ratio of the two
// MB/s figures is the cost of the buckets, shares and handlers.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/bandwidth.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "feature/control/control_connection.h"
#include "feature/control/control_connection_st.h"
#include "lib/buf/buffers.h"
#include "lib/buf/buffers_net.h"
#include "lib/net/socket.h"
#include "lib/time/compat_time.h"
#include "support/event_base.h"

namespace {

constexpr size_t MESSAGE = 65536;

// Options installed and the buckets sized to never run dry.
void setup_once() {
  static const bool done = [] {
    options_mgr_for_test();
    or_options_t *options = options_new();
    options_init(options);
    options->BandwidthRate = INT32_MAX;
    options->BandwidthBurst = INT32_MAX;
    options_swap_global(options);
    monotime_init();
    ensure_event_base();
    initialize_mainloop_events();
    connection_bucket_init(options);
    return true;
  }();
  (void)done;
}

struct socket_pair_t {
  int fds[2] = {-1, -1};
  socket_pair_t() {
    vek_socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    set_socket_nonblocking(fds[0]);
    set_socket_nonblocking(fds[1]);
  }
  ~socket_pair_t() {
    vek_close_socket(fds[0]);
    vek_close_socket(fds[1]);
  }
};

// A rate-limited connection on FD whose handler leaves input short of a
// whole line queued: a controller that has not yet authenticated.
connection_t *rate_limited_conn(int fd) {
  connection_t *conn = &control_connection_new(AF_UNIX)->base_;
  conn->state = CONTROL_CONN_STATE_NEEDAUTH;
  conn->s = fd;
  conn->rate_limit_as_remote = 1;
  connection_add(conn);
  return conn;
}

void release(connection_t *conn) {
  connection_remove(conn);
  conn->s = -1;  // the pair closes its sockets
  connection_free(conn);
}

void BM_HandleWriteToHandleRead(benchmark::State &state) {
  setup_once();
  socket_pair_t pair;
  connection_t *writer = rate_limited_conn(pair.fds[0]);
  connection_t *reader = rate_limited_conn(pair.fds[1]);
  const std::string message(MESSAGE, 'm');
  for (auto _ : state) {
    connection_write_to_buf(message.data(), message.size(), writer);
    size_t received = 0;
    while (received < MESSAGE) {
      connection_handle_write(writer, 0);
      connection_handle_read(reader);
      received += buf_datalen(reader->inbuf);
      buf_clear(reader->inbuf);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MESSAGE));
  release(writer);
  release(reader);
}
BENCHMARK(BM_HandleWriteToHandleRead);

void BM_RawFlushToRead(benchmark::State &state) {
  socket_pair_t pair;
  buf_t *out = buf_new();
  buf_t *in = buf_new();
  const std::string message(MESSAGE, 'm');
  for (auto _ : state) {
    buf_add(out, message.data(), message.size());
    size_t received = 0;
    while (received < MESSAGE) {
      buf_flush_to_socket(out, pair.fds[0], buf_datalen(out));
      int eof = 0, error = 0;
      const int n = buf_read_from_socket(in, pair.fds[1], MESSAGE, &eof,
                                         &error);
      if (n > 0) received += size_t(n);
      buf_clear(in);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MESSAGE));
  buf_free(out);
  buf_free(in);
}
BENCHMARK(BM_RawFlushToRead);

}  // namespace
