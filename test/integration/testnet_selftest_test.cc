// The reachability self-test on a private network on loopback: relay1
// does not assume its ORPort reachable, and only once a CREATE cell from
// outside reaches it (over its own testing circuit back to itself, or a
// circuit another relay built through it) does it post its descriptor to
// its authority (test/support/dir_http_server.py with --posts, on the
// authority's DirPort). Every wait is bounded.
#include <regex>

#include "integration/testnet_fixture.h"
#include "support/script_process.h"

namespace testnet {
namespace {

// Replaces the whole line starting with KEY in the configuration of P.
void set_option(const dirdocs_testnet::process &p, const std::string &key,
                const std::string &value) {
  const fs::path rc = p.data_dir / "vekrc";
  std::string text = file_bytes(rc);
  const size_t at = ("\n" + text).find("\n" + key + " ");
  if (at != std::string::npos)
    text.erase(at, text.find('\n', at) - at + 1);
  std::ofstream(rc) << text << key << " " << value << "\n";
}

TEST(TestnetSelfTest, RelayPublishesOnceItsOrPortIsFoundReachable) {
  scoped_options options;  // the generator's document parsers read them
  temp_dir scratch;
  dirdocs_testnet net;
  dirdocs_testnet_request req;
  req.dir = fs::path(scratch.path()) / "net";
  // Four relays: the testing circuit ends at relay1 and needs two others
  // that are not exits for its first hops.
  req.relays = 4;
  req.exits = 1;
  ASSERT_EQ("", dirdocs_make_testnet(req, &net));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(net.dir_authority_line, m,
                                std::regex(" 127\\.0\\.0\\.1:([0-9]+) ")))
      << net.dir_authority_line;
  const std::string dir_port = m[1];
  const fs::path docs = scratch.sub("docs"), posts = scratch.sub("posts");
  fs::create_directories(docs);
  fs::create_directories(posts);
  script_process dir("dir_http_server.py",
                     {"--port", dir_port, "--docs", docs.string(), "--posts",
                      posts.string()});
  ASSERT_EQ(std::stoi(dir_port), dir.port());

  const dirdocs_testnet::process &relay1 = net.relays[0];
  set_option(relay1, "AssumeReachable", "0");
  set_option(relay1, "PublishServerDescriptor", "1");
  // Relay1 builds its descriptor before the others start: a peer's
  // NETINFO tells it its address only once it has one, and the testing
  // circuit may come back over a link opened earlier.
  std::vector<std::unique_ptr<vek_process>> daemons;
  daemons.push_back(start_daemon(relay1));
  const auto built_by = std::chrono::steady_clock::now() + 30s;
  while (file_bytes(relay1.data_dir / "info.log")
                 .find("Rebuilding relay descriptor") == std::string::npos &&
         std::chrono::steady_clock::now() < built_by)
    std::this_thread::sleep_for(100ms);
  for (size_t i = 1; i < net.relays.size(); ++i)
    daemons.push_back(start_daemon(net.relays[i]));

  const std::string checking = "Now checking whether IPv4 ORPort 127.0.0.1:" +
                               std::to_string(relay1.port) + " is reachable";
  const std::string found = "Self-testing indicates your ORPort 127.0.0.1:" +
                            std::to_string(relay1.port) +
                            " is reachable from the outside. Excellent. "
                            "Publishing server descriptor.";
  const fs::path notice = relay1.data_dir / "notice.log";
  const auto end = std::chrono::steady_clock::now() + 90s;
  bool posted = false;
  while (!posted && std::chrono::steady_clock::now() < end) {
    for (const std::string &l : dir.lines())
      posted = posted || l.rfind("POST /vek/ ", 0) == 0;
    if (!posted)
      std::this_thread::sleep_for(200ms);
  }
  const std::string log = file_bytes(notice);
  ASSERT_TRUE(posted) << log;
  // Port 443 is predicted from start-up, so relay1 launches its own
  // testing circuit only once it has completed a circuit; the other
  // relays' circuits through relay1 may reach its ORPort first. Either
  // way the finding comes before the post, and an announced test before
  // its result.
  const size_t checking_at = log.find(checking);
  const size_t found_at = log.find(found);
  ASSERT_NE(std::string::npos, found_at) << log;
  if (checking_at != std::string::npos) {
    EXPECT_LT(checking_at, found_at) << log;
  }
  // The body posted is the relay's own descriptor.
  EXPECT_EQ(0u, file_bytes(posts / "post-1")
                    .find("router relay1 127.0.0.1 " +
                          std::to_string(relay1.port) + " 0 0\n"));
  for (auto &d : daemons)
    d->signal(SIGTERM);
  for (auto &d : daemons)
    EXPECT_EQ(0, d->wait_exit(15s)) << d->log();
}

}  // namespace
}  // namespace testnet
