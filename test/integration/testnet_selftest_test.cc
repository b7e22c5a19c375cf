// The reachability self-test on a private network on loopback: relay1
// does not assume its ORPort reachable, and only once a CREATE cell from
// outside reaches it (here: a circuit another relay builds through it)
// does it post its descriptor to its authority
// (test/support/dir_http_server.py with --posts, on the authority's
// DirPort). Every wait is bounded.
#include <algorithm>
#include <regex>

#include "integration/testnet_fixture.h"
#include "support/script_process.h"
#include "support/wait_until.h"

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
  // Four relays, one of them the exit: every circuit relay2 or relay3
  // builds has relay1 as its guard or middle.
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

  // No relay caches directory documents. A cache also fetches the full
  // consensus, which nobody in this network serves, and a relay marks a
  // directory down when a request to it fails (a 404 or a refused
  // connection alike) until the next consensus, which never comes here.
  // Relay1 would soon find no middle for any circuit, and the others
  // would drop relay1 from theirs, leaving the finding to chance.
  for (const dirdocs_testnet::process &r : net.relays)
    set_option(r, "DirCache", "0");
  const dirdocs_testnet::process &relay1 = net.relays[0];
  set_option(relay1, "AssumeReachable", "0");
  set_option(relay1, "PublishServerDescriptor", "1");
  // Relay1's only guard is the exit, so it completes no circuit of its
  // own, launches no testing circuit and opens no link to relay2 or
  // relay3 before their circuits reach it. A CREATE counts only on a link
  // the peer opened, and a relay extends over any open link to the next
  // hop, whoever opened it: had relay1 reached a peer first, neither its
  // testing circuits coming back nor the peers' circuits through it would
  // count while that link lasts, and the finding would rest on chance.
  const auto exit = std::find_if(net.relays.begin(), net.relays.end(),
                                 [](const auto &r) { return r.exit; });
  ASSERT_NE(net.relays.end(), exit);
  set_option(relay1, "EntryNodes", exit->fingerprint);
  // Relay1 builds its descriptor before the others start: a CREATE that
  // arrives before it has one is not counted, yet its link stays open.
  std::vector<std::unique_ptr<vek_process>> daemons;
  daemons.push_back(start_daemon(relay1));
  EXPECT_TRUE(wait_until(
      "relay1's descriptor",
      [&] {
        return file_bytes(relay1.data_dir / "info.log")
                   .find("Rebuilding relay descriptor") != std::string::npos;
      },
      30s, 100ms));
  for (size_t i = 1; i < net.relays.size(); ++i)
    daemons.push_back(start_daemon(net.relays[i]));

  const std::string checking = "Now checking whether IPv4 ORPort 127.0.0.1:" +
                               std::to_string(relay1.port) + " is reachable";
  const std::string found = "Self-testing indicates your ORPort 127.0.0.1:" +
                            std::to_string(relay1.port) +
                            " is reachable from the outside. Excellent. "
                            "Publishing server descriptor.";
  const fs::path notice = relay1.data_dir / "notice.log";
  const bool posted = !dir.lines_starting("POST /vek/ ", 1, 90s).empty();
  const std::string log = file_bytes(notice);
  ASSERT_TRUE(posted) << log;
  // The finding comes before the post; relay1 announces no test of its
  // own, since it launches a testing circuit only once it has completed
  // a circuit (port 443 is predicted from start-up).
  const size_t found_at = log.find(found);
  ASSERT_NE(std::string::npos, found_at) << log;
  EXPECT_EQ(std::string::npos, log.find(checking)) << log;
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
