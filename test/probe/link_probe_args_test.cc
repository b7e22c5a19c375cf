// The probe's command line: its own options come out, the daemon's stay
// in order, and a wrong or missing value is refused with a reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link_probe_args.h"

namespace {

struct argv_t {
  explicit argv_t(std::vector<std::string> a) : words(std::move(a)) {
    for (auto &w : words)
      ptrs.push_back(w.data());
  }
  std::vector<std::string> words;
  std::vector<char *> ptrs;
};

TEST(LinkProbeArgs, ConnectAndAcceptLines) {
  const std::string rsa(40, 'A');
  argv_t connect({"probe", "-f", "rc", "--connect", "127.0.0.1:9001", "--rsa",
                  rsa, "--ed", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                  "--hold", "2", "Log", "info stdout"});
  link_probe_args_t a;
  std::string err;
  ASSERT_EQ(0, link_probe_parse_args(int(connect.ptrs.size()),
                                     connect.ptrs.data(), &a, &err))
      << err;
  EXPECT_TRUE(a.connect);
  EXPECT_EQ(9001, a.port);
  EXPECT_EQ(0xAA, a.rsa_id[19]);
  EXPECT_TRUE(a.have_ed);
  EXPECT_EQ(2, a.hold_seconds);
  std::vector<std::string> rest(a.daemon_argv.begin(), a.daemon_argv.end());
  EXPECT_EQ((std::vector<std::string>{"probe", "-f", "rc", "Log",
                                      "info stdout"}),
            rest);

  argv_t accept({"probe", "--accept", "-f", "rc"});
  link_probe_args_t b;
  ASSERT_EQ(0, link_probe_parse_args(int(accept.ptrs.size()),
                                     accept.ptrs.data(), &b, &err));
  EXPECT_FALSE(b.connect);
  EXPECT_FALSE(b.have_ed);
  EXPECT_EQ(0, b.hold_seconds);
  EXPECT_EQ(3u, b.daemon_argv.size());
}

TEST(LinkProbeArgs, BadLinesAreRefused) {
  const std::string rsa(40, 'a');
  struct row {
    const char *name;
    std::vector<std::string> args;
  } rows[] = {
      {"neither mode", {"probe", "-f", "rc"}},
      {"both modes", {"probe", "--accept", "--connect", "1.2.3.4:5", "--rsa", rsa}},
      {"no identity", {"probe", "--connect", "1.2.3.4:5"}},
      {"no port", {"probe", "--connect", "1.2.3.4", "--rsa", rsa}},
      {"short identity", {"probe", "--connect", "1.2.3.4:5", "--rsa", "ABCD"}},
      {"bad key", {"probe", "--accept", "--ed", "!!"}},
      {"bad hold", {"probe", "--accept", "--hold", "2s"}},
      {"missing value", {"probe", "--accept", "--hold"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    argv_t argv(r.args);
    link_probe_args_t a;
    std::string err;
    EXPECT_EQ(-1, link_probe_parse_args(int(argv.ptrs.size()),
                                        argv.ptrs.data(), &a, &err));
    EXPECT_FALSE(err.empty());
  }
}

}  // namespace
