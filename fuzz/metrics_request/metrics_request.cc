// Bytes from a peer into a metrics connection whose address the
// MetricsPortPolicy accepts. The answer must be the 200 with its output
// (its Content-Length true), one of the three bare status lines, or, for a
// partial request, nothing yet with the connection still open.
#include <event2/event.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "core/or/policy/policies.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/metrics/metrics.h"
#include "feature/relay/relay_metrics.h"
#include "lib/buf/buffers.h"
#include "lib/encoding/confline.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/net/socket.h"
#include "support/buf_contents.h"
#include "support/event_base.h"
#include "support/process_options.h"
#include "support/socketpair_metrics.h"

namespace {

// Closes CONN and its PEER through the post-loop pass, as the loop does.
void close_connection(connection_t *conn, int peer) {
  if (!conn->marked_for_close)
    connection_mark_for_close(conn);
  conn->hold_open_until_flushed = 0;
  mainloop_schedule_postloop_cleanup();
  event_base_loop(vek_libevent_get_base(), EVLOOP_NONBLOCK);
  vek_close_socket(peer);
}

// Whether TEXT is a whole 200 answer whose Content-Length is its body's.
bool is_metrics_answer(const std::string &text) {
  const std::string start = "HTTP/1.0 200 OK\r\nDate: ";
  if (text.compare(0, start.size(), start))
    return false;
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos)
    return false;
  const std::string length =
      "\r\nContent-Length: " + std::to_string(text.size() - end - 4) + "\r\n";
  return text.find(length) != std::string::npos && text.find(length) < end;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  or_options_t *options = install_process_options();
  config_line_append(&options->MetricsPortPolicy, "MetricsPortPolicy",
                     "accept 127.0.0.1");
  fuzz_require(policies_parse_from_options(options) == 0,
               "the policy does not parse");
  ensure_event_base();
  vek_init_connection_lists();
  initialize_mainloop_events();
  metrics_init();
  relay_metrics_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  int peer = -1;
  connection_t *conn = socketpair_metrics_conn("127.0.0.1", &peer);
  fuzz_require(conn != nullptr, "cannot make a socket pair");

  buf_add(conn->inbuf, reinterpret_cast<const char *>(data), size);
  const int result = metrics_connection_process_inbuf(conn);
  const std::string answer = buf_contents(conn->outbuf);
  if (answer.empty()) {
    fuzz_require(result == 0 && !conn->marked_for_close,
                 "a request was dropped without an answer");
  } else if (result == 0) {
    fuzz_require(is_metrics_answer(answer) && !conn->marked_for_close,
                 "an answer that is no metrics answer left the connection open");
  } else {
    fuzz_require(answer == "HTTP/1.0 400 Bad Request\r\n\r\n" ||
                     answer == "HTTP/1.0 404 Not Found\r\n\r\n" ||
                     answer == "HTTP/1.0 405 Method Not Allowed\r\n\r\n",
                 "a refusal is not one of the bare status lines");
    fuzz_require(conn->marked_for_close && conn->hold_open_until_flushed,
                 "a refused request does not close after its answer");
  }
  close_connection(conn, peer);
  return 0;
}
