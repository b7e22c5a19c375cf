// Streams through three relay daemons on loopback (exit_relays_fixture.h):
// the last one exits to a loopback HTTP server and resolves through the
// loopback DNS fixture. The probe builds the circuit and reads the relays'
// answers: CONNECTED with its address and TTL, RESOLVED answers, END
// reasons.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "exit_relays_fixture.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;

std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The numbers after PREFIX on the line of LOG that starts with it.
std::vector<std::string> words_after(const std::string &log,
                                     const std::string &prefix) {
  std::vector<std::string> words;
  const size_t at = log.find("\n" + prefix);
  if (at == std::string::npos)
    return words;
  const size_t end = log.find('\n', at + 1);
  std::string rest = log.substr(at + 1 + prefix.size(),
                                end - at - 1 - prefix.size());
  for (size_t p = 0; p < rest.size();) {
    const size_t sp = rest.find(' ', p);
    const size_t stop = sp == std::string::npos ? rest.size() : sp;
    if (stop > p)
      words.push_back(rest.substr(p, stop - p));
    p = stop + 1;
  }
  return words;
}

class ExitProbe : public ExitRelaysTest {};

TEST_F(ExitProbe, StreamsThroughThreeRelays) {
  const std::vector<int> three = {0, 1, 2};
  // A page of every byte value, longer than one cell.
  std::string page;
  for (int i = 0; i < 3000; ++i)
    page += char((i * 7) & 0xff);
  site_.put("page.bin", page);
  const std::string get =
      scratch_.put("get.txt", "GET /page.bin HTTP/1.0\r\n\r\n");
  const std::string response =
      "HTTP/1.0 200 OK\r\nContent-Length: 3000\r\n\r\n" + page;

  // BEGIN and a GET: CONNECTED to 127.0.0.1 with a fuzzed TTL, then the
  // page; a second time the exit answers from its cache.
  for (const char *name : {"begin1", "begin2"}) {
    SCOPED_TRACE(name);
    const std::string out = scratch_.sub(name) + "/got.bin";
    const std::string log = probe(name, three,
                                  {"--begin", web_target(), "--send", get,
                                   "--out", out});
    const std::vector<std::string> connected = words_after(log, "connected ");
    ASSERT_EQ(2u, connected.size()) << log;
    EXPECT_EQ("7F000001", connected[0]);
    const int ttl = std::stoi(connected[1]);
    EXPECT_GE(ttl, 60);
    EXPECT_LE(ttl, 540);
    EXPECT_NE(std::string::npos, log.find("\nend 6\n")) << log;
    EXPECT_EQ(response, file_bytes(out));
  }
  EXPECT_EQ(1, dns_.queries("web.test"));
  EXPECT_EQ(2, http_.requests());

  struct answer_case_t {
    const char *name;
    std::vector<int> path;
    std::vector<std::string> stream;
    const char *expect;  // a line of the probe's output
  };
  const std::string closed = "127.0.0.1:" + std::to_string(free_port());
  const answer_case_t cases[] = {
      {"resolve", three, {"--resolve", "web.test"},
       "resolved 4 127.0.0.1 60\n"},
      {"closed port", three, {"--begin", closed}, "\nend 3\n"},
      {"begin_dir", three, {"--begin-dir"}, "\nconnected\n"},
      {"no directory cache", {0, 1}, {"--begin-dir"}, "\nend 14\n"},
      {"one hop", {2}, {"--begin", web_target()}, "\nend 13\n"},
      {"unknown previous relay", {0, 1}, {"--begin", web_target()},
       "\nend 1\n"},
  };
  for (const answer_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = probe(c.name, c.path, c.stream);
    EXPECT_NE(std::string::npos, log.find(c.expect)) << log;
  }

  // A name that does not exist: one permanent error answer (0xF1) whose
  // value makes it 30 bytes long. The exit gives a nameserver one second
  // and two tries; on a starved machine the fixture may answer later, and
  // the exit then rightly says "transient error" (0xF0) and keeps that
  // answer for its fuzzed lifetime (one to nine minutes): each try asks
  // for a name not asked before (the fixture calls every unknown name
  // nonexistent) until an answer other than a transient error comes.
  std::string log;
  std::vector<std::string> answer;
  int attempt = 0;
  EXPECT_TRUE(wait_until(
      "an answer other than a transient error",
      [&] {
        const std::string name = "nx" + std::to_string(attempt++);
        log = probe(name, three, {"--resolve", name + ".test"});
        answer = words_after(log, "resolved ");
        return answer.empty() || answer[0] != "240";
      },
      180s, 1s));
  ASSERT_EQ(3u, answer.size()) << log;
  EXPECT_EQ("241", answer[0]);
  EXPECT_EQ(30u, 2 + answer[1].size() / 2 + 4);
}

// An exit stopped while a question of its stream is still out frees
// everything that waited on it.
TEST_F(ExitProbe, TermWithAQueryPendingLeaksNothing) {
  auto p = start_probe("silent", {0, 1, 2}, {"--resolve", "silent.test"});
  ASSERT_TRUE(wait_until("the exit's question",
                         [&] { return dns_.queries("silent.test") > 0; }, 30s))
      << p->log();
  procs_[2]->signal(SIGTERM);
  EXPECT_EQ(0, procs_[2]->wait_exit(30s)) << procs_[2]->log();
  EXPECT_EQ(std::string::npos, procs_[2]->log().find("LeakSanitizer"))
      << procs_[2]->log();
  p->wait_exit(40s);
}

// With streams left for a controller, the probe attaches a SOCKS client's
// stream to its circuit and the page comes through the exit.
TEST_F(ExitProbe, HeldSocksStreamIsAttachedToTheCircuit) {
  if (std::system("curl --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs curl";
  site_.put("hello.txt", "hello through three relays\n");
  const int socks = free_port();
  auto p = start_probe("held", {0, 1, 2},
                       {"--hold", "30", "SocksPort",
                        "127.0.0.1:" + std::to_string(socks),
                        "__LeaveStreamsUnattached", "1"});
  ASSERT_TRUE(p->wait_log("circuit open", 40s)) << p->log();
  const std::string out = scratch_.sub("held") + "/hello.txt";
  const std::string cmd = "curl -s --max-time 20 --socks5-hostname 127.0.0.1:" +
                          std::to_string(socks) + " http://" + web_target() +
                          "/hello.txt -o " + out;
  EXPECT_EQ(0, std::system(cmd.c_str())) << p->log();
  EXPECT_EQ("hello through three relays\n", file_bytes(out)) << p->log();
  p->signal(SIGTERM);
  EXPECT_EQ(0, p->wait_exit(30s)) << p->log();
}

}  // namespace
