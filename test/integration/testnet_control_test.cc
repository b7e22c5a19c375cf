// A controller drives the client of the shared network: streams left for
// it, a circuit it names hop by hop, the stream attached to it, and the
// lists and documents GETINFO answers with while they are in use; streams
// redirected and closed, a circuit given another purpose. The client's own
// choices come back at the end of each test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "integration/testnet_fixture.h"
#include "support/command_output.h"
#include "support/wait_until.h"

namespace testnet {
namespace {

std::string quoted(const std::string &s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The transcript of one authenticated session sending COMMANDS to the
// client's control port.
std::string control(int port, const std::vector<std::string> &commands) {
  const char *source = getenv("VEK_SOURCE_DIR");
  std::string cmd = "python3 " +
                    quoted(std::string(source ? source : ".") +
                           "/test/feature/control/control_session.py") +
                    " 127.0.0.1:" + std::to_string(port) +
                    " 'send:AUTHENTICATE\\r\\n'";
  for (const std::string &c : commands)
    cmd += " " + quoted("send:" + c + "\\r\\n");
  int status = 0;
  return run_output(cmd + " 2>&1", &status);
}

// The first submatch of RE in TEXT, or "".
std::string find(const std::string &text, const std::string &re) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(re)) ? m[1].str() : "";
}

// The CIRC events of circuit ID among LINES, a line each.
std::string circuit_events(const std::vector<std::string> &lines,
                           const std::string &id) {
  std::string out;
  for (const std::string &line : lines)
    if (line.starts_with("650 CIRC " + id + " "))
      out += line + "\n";
  return out;
}

// New streams wait for the controller while this lives.
class streams_left_unattached {
 public:
  explicit streams_left_unattached(int port) : port_(port) {
    EXPECT_EQ("250 OK\r\n250 OK\r\n<OPEN>",
              control(port_, {"SETCONF __LeaveStreamsUnattached=1"}));
  }
  ~streams_left_unattached() {
    control(port_, {"SETCONF __LeaveStreamsUnattached=0"});
  }

 private:
  int port_;
};

// The id of the new stream to TARGET ("ADDRESS:PORT") that waits for the
// controller, or "" when none shows up within a minute.
std::string waiting_stream(int port, const std::string &target) {
  std::string id;
  wait_until(
      "a stream to " + target,
      [&] {
        id = find(control(port, {"GETINFO stream-status"}),
                  "(\\d+) NEW 0 " + target);
        return !id.empty();
      },
      60s, 100ms);
  return id;
}

TEST_F(PrivateTestNetwork, ControllerBuildsACircuitAndAttachesAStream) {
  ASSERT_TRUE(client_ready())
      << file_bytes(net_->docs.client.data_dir / "notice.log");
  const int port = controller_port();
  ASSERT_GT(port, 0);
  const streams_left_unattached unattached(port);

  // A fetch long enough that its stream is still open when the circuit is
  // asked to close if unused.
  const std::string page = random_bytes(2 * 1024 * 1024);
  net_->site.put("attach.bin", page);
  std::string fetched;
  int curl_status = -1;
  std::jthread fetch([&] {
    fetched = curl(net_->url("attach.bin"), &curl_status,
                   "--limit-rate 400k --max-time 60");
  });

  // The stream waits for the controller.
  const std::string target = "127.0.0.1:" + std::to_string(net_->http.port());
  const std::string stream_id = waiting_stream(port, target);
  ASSERT_FALSE(stream_id.empty())
      << control(port, {"GETINFO stream-status"});

  const auto &relays = net_->docs.relays;
  ASSERT_EQ(4u, relays.size());
  ASSERT_TRUE(relays[2].exit);
  const std::string path =
      relays[0].name + "," + relays[1].name + "," + relays[2].name;
  std::string t =
      control(port, {"EXTENDCIRCUIT 0 " + relays[0].name + ",nosuchrelay",
                     "EXTENDCIRCUIT 0 " + path});
  EXPECT_EQ(0u, t.find("250 OK\r\n552 No such router \"nosuchrelay\"\r\n"))
      << t;
  const std::string circ_id = find(t, "250 EXTENDED (\\d+)\r\n");
  ASSERT_FALSE(circ_id.empty()) << t;

  // Built through the three relays, in order.
  const std::regex built("^650 CIRC " + circ_id + " BUILT (\\S+) .*$");
  std::string built_path;
  const auto circuit_built = [&] {
    for (const std::string &line : controller_lines()) {
      std::smatch m;
      if (std::regex_match(line, m, built))
        built_path = m[1];
    }
    return !built_path.empty();
  };
  ASSERT_TRUE(wait_until("circuit " + circ_id + "'s build", circuit_built,
                         60s, 100ms))
      << t << circuit_events(controller_lines(), circ_id);
  EXPECT_EQ(2, std::count(built_path.begin(), built_path.end(), ','));
  EXPECT_TRUE(
      built_path.ends_with("$" + relays[2].fingerprint + "~" + relays[2].name))
      << built_path;

  // A one-hop exit is refused; the whole circuit is accepted, and closing
  // it only if unused keeps it while the stream rides on it.
  t = control(port, {"ATTACHSTREAM " + stream_id + " " + circ_id + " HOP=1",
                     "ATTACHSTREAM " + stream_id + " " + circ_id,
                     "CLOSECIRCUIT " + circ_id + " IfUnused",
                     "GETINFO circuit-status stream-status"});
  EXPECT_EQ(0u, t.find("250 OK\r\n551 Can't attach stream to this one-hop "
                       "circuit.\r\n250 OK\r\n250 OK\r\n"))
      << t;
  EXPECT_NE(std::string::npos, t.find(circ_id + " BUILT ")) << t;
  EXPECT_TRUE(
      std::regex_search(t, std::regex(stream_id + " (SENTCONNECT|SUCCEEDED) " +
                                      circ_id + " " + target)))
      << t;

  // The connections and the documents.
  t = control(
      port,
      {"GETINFO orconn-status", "GETINFO desc/id/" + relays[0].fingerprint,
       "GETINFO md/all", "GETINFO downloads/networkstatus/microdesc"});
  EXPECT_NE(std::string::npos, t.find(" CONNECTED\r\n")) << t;
  EXPECT_NE(std::string::npos,
            t.find("552 We fetch microdescriptors, not router descriptors. "
                   "You'll need to use md/id/* instead of desc/id/*.\r\n"))
      << t;
  EXPECT_NE(std::string::npos, t.find("250+md/all=\r\nonion-key\r\n")) << t;
  EXPECT_TRUE(std::regex_search(
      t, std::regex("250\\+downloads/networkstatus/microdesc=\r\n"
                    "(\\S+ [^\r\n]*\r\n){9}\\.\r\n250 OK\r\n")))
      << t;

  fetch.join();
  EXPECT_EQ(0, curl_status);
  EXPECT_TRUE(fetched == page) << fetched.size() << " bytes";

  // The consensus as the client keeps it on disk.
  t = control(port, {"GETINFO dir/status-vote/current/consensus-microdesc"});
  const std::string cached =
      file_bytes(net_->docs.client.data_dir / "cached-microdesc-consensus");
  ASSERT_FALSE(cached.empty());
  std::string crlf;
  for (char c : cached)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_NE(std::string::npos,
            t.find("250+dir/status-vote/current/consensus-microdesc=\r\n" +
                   crlf + ".\r\n250 OK\r\n"))
      << t.size() << " bytes vs " << cached.size();
}

// A stream the controller redirects reaches its new target; one it closes
// ends its client's request; a circuit it launched takes the purpose it
// is given.
TEST_F(PrivateTestNetwork, ControllerRedirectsAndClosesStreamsAndSetsPurposes) {
  ASSERT_TRUE(client_ready())
      << file_bytes(net_->docs.client.data_dir / "notice.log");
  const int port = controller_port();
  ASSERT_GT(port, 0);
  const streams_left_unattached unattached(port);

  // Asked of a port nobody serves, fetched from the site.
  const std::string page = random_bytes(64 * 1024);
  net_->site.put("redirected.bin", page);
  std::string fetched;
  int curl_status = -1;
  std::jthread fetch([&] {
    fetched = curl("http://127.0.0.1:1/redirected.bin", &curl_status);
  });
  const std::string redirected = waiting_stream(port, "127.0.0.1:1");
  std::string t;
  if (!redirected.empty())
    t = control(port, {"REDIRECTSTREAM " + redirected + " 127.0.0.1 " +
                           std::to_string(net_->http.port()),
                       "ATTACHSTREAM " + redirected + " 0"});
  fetch.join();
  ASSERT_FALSE(redirected.empty()) << "no stream waited";
  EXPECT_EQ("250 OK\r\n250 OK\r\n250 OK\r\n<OPEN>", t);
  EXPECT_EQ(0, curl_status) << fetched;
  EXPECT_TRUE(fetched == page) << fetched.size() << " bytes";

  // Closed before it was attached: curl hears of it at once.
  fetch = std::jthread([&] {
    fetched = curl(net_->url("closed.bin"), &curl_status);
  });
  const std::string target = "127.0.0.1:" + std::to_string(net_->http.port());
  const std::string closed = waiting_stream(port, target);
  if (!closed.empty())
    t = control(port, {"CLOSESTREAM " + closed + " 1",
                       "GETINFO stream-status"});
  fetch.join();
  ASSERT_FALSE(closed.empty()) << "no stream waited";
  EXPECT_EQ("250 OK\r\n250 OK\r\n250-stream-status=\r\n250 OK\r\n<OPEN>",
            t);
  EXPECT_NE(0, curl_status) << fetched;

  // A circuit launched for general use becomes the controller's.
  t = control(port, {"EXTENDCIRCUIT 0 purpose=general"});
  const std::string circ_id = find(t, "250 EXTENDED (\\d+)\r\n");
  ASSERT_FALSE(circ_id.empty()) << t;
  t = control(port, {"SETCIRCUITPURPOSE " + circ_id + " purpose=controller",
                     "GETINFO circuit-status", "CLOSECIRCUIT " + circ_id});
  EXPECT_EQ(0u, t.find("250 OK\r\n250 OK\r\n250")) << t;
  EXPECT_TRUE(std::regex_search(
      t, std::regex("\r\n" + circ_id + " [A-Z]+ [^\r\n]*PURPOSE=CONTROLLER")))
      << t;
  EXPECT_TRUE(t.ends_with("250 OK\r\n<OPEN>")) << t;
}

}  // namespace
}  // namespace testnet
