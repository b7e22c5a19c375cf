// Requests on a metrics connection: the policy, the fixed status lines
// and the metrics answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/loop_fixture.h"
#include "core/or/policy/policies.h"
#include "feature/metrics/metrics.h"
#include "lib/buf/buffers.h"
#include "lib/encoding/confline.h"
#include "lib/net/socket.h"
#include "support/buf_contents.h"
#include "support/config_lines.h"
#include "support/log_capture.h"
#include "support/socketpair_metrics.h"

namespace {

class MetricsRequestTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    metrics_init();
  }
  void TearDown() override {
    LoopTest::TearDown();
    for (int fd : peers_) vek_close_socket(fd);
    policies_free_all();
    metrics_cleanup();
  }

  // POLICY (empty: none) as MetricsPortPolicy.
  static void set_policy(const std::string &policy) {
    or_options_t *options = get_options_mutable();
    config_free_lines(options->MetricsPortPolicy);
    if (!policy.empty())
      options->MetricsPortPolicy = make_lines({{"MetricsPortPolicy", policy}});
    ASSERT_EQ(0, policies_parse_from_options(options));
  }

  // A metrics connection whose peer is ADDR.
  connection_t *conn_from(const char *addr) {
    int peer = -1;
    connection_t *conn = socketpair_metrics_conn(addr, &peer);
    EXPECT_NE(nullptr, conn);
    peers_.push_back(peer);
    return conn;
  }

  // Feeds TEXT to CONN and returns the handler's result.
  static int feed(connection_t *conn, const std::string &text) {
    buf_add(conn->inbuf, text.data(), text.size());
    return metrics_connection_process_inbuf(conn);
  }

  log_capture logs_;
  std::vector<int> peers_;
};

struct refusal_case {
  const char *name;
  std::string request;
  std::string answer;
};

TEST_F(MetricsRequestTest, BadRequestsGetTheBareStatusLineAndClose) {
  set_policy("accept 127.0.0.1");
  const std::string bad = "HTTP/1.0 400 Bad Request\r\n\r\n";
  const refusal_case cases[] = {
      {"slash after the path", "GET /metrics/ HTTP/1.0\r\n\r\n",
       "HTTP/1.0 404 Not Found\r\n\r\n"},
      {"other path", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.0 404 Not Found\r\n\r\n"},
      {"post", "POST /metrics HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.0 405 Method Not Allowed\r\n\r\n"},
      {"head", "HEAD /metrics HTTP/1.1\r\n\r\n",
       "HTTP/1.0 405 Method Not Allowed\r\n\r\n"},
      {"garbage", "hello there\r\n\r\n", bad},
      {"no version", "GET /metrics\r\n\r\n", bad},
      {"head over 1024 bytes",
       "GET /metrics HTTP/1.0\r\nX-Filler: " + std::string(1100, 'x') +
           "\r\n\r\n",
       bad},
      {"body over 1024 bytes",
       "POST /metrics HTTP/1.0\r\nContent-Length: 2000\r\n\r\n" +
           std::string(2000, 'y'),
       bad},
  };
  for (const refusal_case &c : cases) {
    SCOPED_TRACE(c.name);
    connection_t *conn = conn_from("127.0.0.1");
    EXPECT_EQ(-1, feed(conn, c.request));
    EXPECT_EQ(c.answer, buf_contents(conn->outbuf));
    EXPECT_TRUE(conn->marked_for_close);
    EXPECT_TRUE(conn->hold_open_until_flushed);
  }
}

TEST_F(MetricsRequestTest, AddressesOutsideThePolicyAreClosedWithoutAByte) {
  struct policy_case {
    const char *name;
    const char *policy;
    const char *addr;
  };
  const policy_case cases[] = {
      {"other loopback address", "accept 127.0.0.1", "127.0.0.2"},
      {"rejected explicitly", "reject 127.0.0.1, accept *", "127.0.0.1"},
      {"empty policy", "", "127.0.0.1"},
  };
  for (const policy_case &c : cases) {
    SCOPED_TRACE(c.name);
    set_policy(c.policy);
    connection_t *conn = conn_from(c.addr);
    EXPECT_EQ(-1, feed(conn, "GET /metrics HTTP/1.0\r\n\r\n"));
    EXPECT_EQ("", buf_contents(conn->outbuf));
    EXPECT_TRUE(conn->marked_for_close);
  }
}

// The head and body of a 200 answer, split at the blank line.
struct answer_t {
  std::string head;
  std::string body;
};

answer_t split_answer(const std::string &text) {
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos)
    return {text, ""};
  return {text.substr(0, end + 4), text.substr(end + 4)};
}

TEST_F(MetricsRequestTest, GetMetricsAnswersWithTheOutputAndStaysOpen) {
  set_policy("accept 127.0.0.1");
  for (const char *version : {"HTTP/1.0", "HTTP/1.1"}) {
    SCOPED_TRACE(version);
    connection_t *conn = conn_from("127.0.0.1");
    EXPECT_EQ(0, feed(conn, std::string("GET /metrics ") + version +
                                "\r\nHost: x\r\n\r\n"));
    EXPECT_FALSE(conn->marked_for_close);
    const answer_t answer = split_answer(buf_contents(conn->outbuf));
    EXPECT_EQ(0u, answer.head.find("HTTP/1.0 200 OK\r\nDate: "));
    EXPECT_NE(std::string::npos, answer.head.find(" GMT\r\n"));
    EXPECT_NE(std::string::npos,
              answer.head.find(
                  "\r\nContent-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_NE(std::string::npos,
              answer.head.find("\r\nContent-Length: " +
                               std::to_string(answer.body.size()) + "\r\n"));
    EXPECT_NE(std::string::npos, answer.body.find("# TYPE vek_build_info gauge\n"));
  }
}

TEST_F(MetricsRequestTest, APartialRequestWaitsForItsEnd) {
  set_policy("accept 127.0.0.1");
  connection_t *conn = conn_from("127.0.0.1");
  EXPECT_EQ(0, feed(conn, "GET /metrics HT"));
  EXPECT_EQ("", buf_contents(conn->outbuf));
  EXPECT_FALSE(conn->marked_for_close);
  EXPECT_EQ(0, feed(conn, "TP/1.0\r\n\r\n"));
  EXPECT_EQ(0u, buf_contents(conn->outbuf).find("HTTP/1.0 200 OK\r\n"));
}

TEST_F(MetricsRequestTest, EndOfFileClosesAndFlushingKeepsOpen) {
  set_policy("accept 127.0.0.1");
  connection_t *conn = conn_from("127.0.0.1");
  EXPECT_EQ(0, metrics_connection_finished_flushing(conn));
  EXPECT_FALSE(conn->marked_for_close);
  EXPECT_EQ(0, metrics_connection_reached_eof(conn));
  EXPECT_TRUE(conn->marked_for_close);
}

}  // namespace
