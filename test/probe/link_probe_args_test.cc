// The probe's command line: its own options come out, the daemon's stay
// in order, and a wrong or missing value is refused with a reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link_probe_args.h"

namespace {

// Stands in for main's argv: words owns the text and ptrs points into it. The strings must not be
// changed or moved while ptrs is in use. There is no closing null pointer, so the length has to be
// passed as argc.
struct argv_t {
  explicit argv_t(std::vector<std::string> a) : words(std::move(a)) {
    // The pointers are taken from the member after the move, because a short string may keep its
    // characters inside the string object and moving it would change their address.
    for (auto &w : words)
      ptrs.push_back(w.data());
  }
  std::vector<std::string> words;
  std::vector<char *> ptrs;
};

// Parses one full line for each side of the link. Daemon words stand before and after the probe's
// options in the first line, which shows that removing the options does not disturb their order.
TEST(LinkProbeArgs, ConnectAndAcceptLines) {
  // Forty 'A' digits decode to twenty bytes of 0xAA, so looking at the last byte, rsa_id[19],
  // shows that the decode reached the end.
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
  ASSERT_EQ(1u, a.hops.size());
  EXPECT_EQ(9001, a.hops[0].port);
  EXPECT_EQ(0xAA, a.rsa_id[19]);
  EXPECT_TRUE(a.have_ed);
  EXPECT_EQ(2, a.hold_seconds);
  // Copied into strings so that the comparison is by text; the char pointers themselves would
  // compare by address.
  std::vector<std::string> rest(a.daemon_argv.begin(), a.daemon_argv.end());
  EXPECT_EQ((std::vector<std::string>{"probe", "-f", "rc", "Log",
                                      "info stdout"}),
            rest);

  argv_t accept({"probe", "--accept", "-f", "rc"});
  link_probe_args_t b;
  ASSERT_EQ(0, link_probe_parse_args(int(accept.ptrs.size()),
                                     accept.ptrs.data(), &b, &err));
  // There is no accept field: a successful parse with connect false is what stands for --accept.
  EXPECT_FALSE(b.connect);
  EXPECT_FALSE(b.have_ed);
  EXPECT_EQ(0, b.hold_seconds);
  // What remains is "probe", "-f" and "rc".
  EXPECT_EQ(3u, b.daemon_argv.size());
}

// The rows reach different stages of the parser. "bad hold" stops at its value inside the loop,
// while "a hop without its relay dir" gets through the loop and is refused by check_modes. The
// text of the reason is not compared, so a row refused for some other cause would still pass.
TEST(LinkProbeArgs, BadLinesAreRefused) {
  const std::string rsa(40, 'a');
  // The name labels a failure through SCOPED_TRACE; args is the whole line, program name included.
  struct row {
    const char *name;
    std::vector<std::string> args;
  } rows[] = {
      {"neither mode", {"probe", "-f", "rc"}},
      {"both modes", {"probe", "--accept", "--connect", "1.2.3.4:5", "--rsa", rsa}},
      {"no identity", {"probe", "--connect", "1.2.3.4:5"}},
      {"no port", {"probe", "--connect", "1.2.3.4", "--rsa", rsa}},
      // Ports the address parsers refuse: read before logging exists.
      {"port not a number", {"probe", "--connect", "1.2.3.4:x", "--rsa", rsa}},
      {"port too large", {"probe", "--connect", "1.2.3.4:99999", "--rsa", rsa}},
      {"begin port not a number",
       {"probe", "--connect", "1.2.3.4:5", "--relay-dir", "d", "--begin",
        "web.test:x"}},
      {"short identity", {"probe", "--connect", "1.2.3.4:5", "--rsa", "ABCD"}},
      {"bad key", {"probe", "--accept", "--ed", "!!"}},
      {"bad hold", {"probe", "--accept", "--hold", "2s"}},
      {"missing value", {"probe", "--accept", "--hold"}},
      {"relay dir before its hop", {"probe", "--relay-dir", "d", "--connect",
                                    "1.2.3.4:5", "--begin-dir"}},
      {"two relay dirs for one hop", {"probe", "--connect", "1.2.3.4:5",
                                      "--relay-dir", "d", "--relay-dir", "e",
                                      "--begin-dir"}},
      {"a hop without its relay dir",
       {"probe", "--connect", "1.2.3.4:5", "--relay-dir", "d", "--connect",
        "1.2.3.4:6", "--resolve", "web.test"}},
      {"several hops for a bare link",
       {"probe", "--connect", "1.2.3.4:5", "--connect", "1.2.3.4:6", "--rsa",
        rsa}},
      {"two streams", {"probe", "--connect", "1.2.3.4:5", "--relay-dir", "d",
                       "--begin-dir", "--resolve", "web.test"}},
      {"begin without a port", {"probe", "--connect", "1.2.3.4:5",
                                "--relay-dir", "d", "--begin", "web.test"}},
      {"send without begin", {"probe", "--connect", "1.2.3.4:5", "--relay-dir",
                              "d", "--resolve", "web.test", "--send", "f"}},
      {"again without send", {"probe", "--connect", "1.2.3.4:5", "--relay-dir",
                              "d", "--begin-dir", "--again"}},
      {"out without a stream", {"probe", "--connect", "1.2.3.4:5",
                                "--relay-dir", "d", "--circuit", "ntor",
                                "--out", "f"}},
      {"a relay-side purpose", {"probe", "--connect", "1.2.3.4:5",
                                "--relay-dir", "d", "--purpose", "4"}},
      {"a stream on many circuits",
       {"probe", "--connect", "1.2.3.4:5", "--relay-dir", "d", "--begin-dir",
        "--circuits", "2"}},
      {"intro and rendezvous", {"probe", "--connect", "1.2.3.4:5",
                                "--relay-dir", "d", "--intro",
                                "--rendezvous"}},
      {"onion cells without a relay", {"probe", "--accept", "--intro"}},
      {"onion cells and a stream", {"probe", "--connect", "1.2.3.4:5",
                                    "--relay-dir", "d", "--intro",
                                    "--begin-dir"}},
      {"an unknown key at a rendezvous point",
       {"probe", "--connect", "1.2.3.4:5", "--relay-dir", "d",
        "--rendezvous", "--unknown-key"}},
      {"twice without intro", {"probe", "--connect", "1.2.3.4:5",
                               "--relay-dir", "d", "--circuit", "ntor",
                               "--twice"}},
      {"cell length too large", {"probe", "--connect", "1.2.3.4:5",
                                 "--relay-dir", "d", "--intro",
                                 "--cell-len", "499"}},
      {"one hop for nobody", {"probe", "--connect", "1.2.3.4:5",
                              "--relay-dir", "d", "--intro", "--one-hop",
                              "relay"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    argv_t argv(r.args);
    // A new struct for each row, because a refused parse leaves behind the hops and flags it had
    // already read.
    link_probe_args_t a;
    std::string err;
    EXPECT_EQ(-1, link_probe_parse_args(int(argv.ptrs.size()),
                                        argv.ptrs.data(), &a, &err));
    // An empty reason here would mean that some path returned -1 without going through fail.
    EXPECT_FALSE(err.empty());
  }
}

// Hops come in --connect order, each with the --relay-dir after it; a
// stream option alone puts the probe in circuit mode with ntor.
TEST(LinkProbeArgs, StreamLinesOverSeveralHops) {
  // One row holds the options put after a fixed three-hop path and the fields they must produce.
  // An empty string means that the field stays unset. The target keeps the port for --begin, and
  // is empty for --begin-dir, which has no value.
  struct stream_line_t {
    const char *name;
    std::vector<std::string> stream_args;
    probe_stream_t stream;
    const char *target;
    const char *send;
    const char *out;
  } rows[] = {
      {"begin with data", {"--begin", "web.test:8080", "--send", "req",
                           "--out", "got"},
       probe_stream_t::BEGIN, "web.test:8080", "req", "got"},
      {"resolve", {"--resolve", "nx.test"}, probe_stream_t::RESOLVE,
       "nx.test", "", ""},
      {"begin_dir", {"--out", "doc", "--begin-dir"},
       probe_stream_t::BEGIN_DIR, "", "", "doc"},
      {"begin_dir with a request twice",
       {"--begin-dir", "--send", "post", "--again"}, probe_stream_t::BEGIN_DIR,
       "", "post", ""},
  };
  for (const stream_line_t &r : rows) {
    SCOPED_TRACE(r.name);
    // Ports 5001 to 5003 pair with directories a to c, so a hop out of order or a directory given
    // to the wrong hop shows up in the checks below.
    std::vector<std::string> words = {
        "probe", "-f", "rc", "--connect", "127.0.0.1:5001", "--relay-dir",
        "a", "--connect", "127.0.0.1:5002", "--relay-dir", "b", "--connect",
        "127.0.0.1:5003", "--relay-dir", "c"};
    words.insert(words.end(), r.stream_args.begin(), r.stream_args.end());
    argv_t argv(words);
    link_probe_args_t a;
    std::string err;
    ASSERT_EQ(0, link_probe_parse_args(int(argv.ptrs.size()),
                                       argv.ptrs.data(), &a, &err))
        << err;
    ASSERT_EQ(3u, a.hops.size());
    EXPECT_EQ(5001, a.hops[0].port);
    EXPECT_EQ("b", a.hops[1].relay_dir);
    EXPECT_EQ(5003, a.hops[2].port);
    EXPECT_EQ("c", a.hops[2].relay_dir);
    // No row has --circuit, so the 2 can come from nothing but the default in check_modes.
    EXPECT_EQ(2, a.circuit_handshake);
    EXPECT_EQ(r.stream, a.stream);
    // One side is a std::string, so this compares characters and not pointers.
    EXPECT_EQ(r.target, a.target);
    EXPECT_EQ(r.send, a.send_file);
    EXPECT_EQ(r.out, a.out_file);
    // "probe", "-f" and "rc" again; a stream option or its value that slipped through to the
    // daemon would raise the count.
    EXPECT_EQ(3u, a.daemon_argv.size());
  }
}

}  // namespace

namespace {

// The line has --circuit because --purpose does not turn on circuit mode by itself: with one hop
// and no stream the handshake would stay 0, and the parse would fail for want of --rsa. With the
// circuit given, the missing --rsa is accepted.
TEST(LinkProbeArgs, PurposeOfTheOpenCircuit) {
  argv_t line({"probe", "--connect", "1.2.3.4:5", "--relay-dir", "d",
               "--circuit", "ntor", "--purpose", "7", "--hold", "3"});
  link_probe_args_t a;
  std::string err;
  ASSERT_EQ(0, link_probe_parse_args(int(line.ptrs.size()), line.ptrs.data(),
                                     &a, &err))
      << err;
  EXPECT_EQ(7, a.purpose);
  EXPECT_EQ(2, a.circuit_handshake);
}

}  // namespace

namespace {

// --intro and --rendezvous put the probe in circuit mode with ntor, with
// their variants.
TEST(LinkProbeArgs, OnionServiceLines) {
  // Puts the INTRO variants on one line to show that they can be combined. --unknown-key and
  // --twice are valid with --intro alone, and 491 lies within the 0-498 allowed for --cell-len.
  argv_t intro({"probe", "--connect", "1.2.3.4:5", "--relay-dir", "a",
                "--connect", "1.2.3.4:6", "--relay-dir", "b", "--intro",
                "--unknown-key", "--twice", "--cell-len", "491", "--one-hop",
                "client"});
  link_probe_args_t a;
  std::string err;
  ASSERT_EQ(0, link_probe_parse_args(int(intro.ptrs.size()),
                                     intro.ptrs.data(), &a, &err))
      << err;
  EXPECT_EQ(probe_onion_t::INTRO, a.onion);
  EXPECT_TRUE(a.unknown_key);
  EXPECT_TRUE(a.twice);
  EXPECT_EQ(491, a.cell_len);
  EXPECT_EQ(probe_role_t::CLIENT, a.one_hop);
  EXPECT_EQ(2, a.circuit_handshake);

  // With a single hop and no stream, the rendezvous option is the sole reason for circuit mode
  // here, so the handshake of 2 below tests that condition on its own. --cell-len is shared by
  // both onion modes.
  argv_t rendezvous({"probe", "--connect", "1.2.3.4:5", "--relay-dir", "a",
                     "--rendezvous", "--cell-len", "19"});
  link_probe_args_t r;
  // err is reused without clearing; the parser writes it on failure alone, and the parse above
  // succeeded.
  ASSERT_EQ(0, link_probe_parse_args(int(rendezvous.ptrs.size()),
                                     rendezvous.ptrs.data(), &r, &err))
      << err;
  EXPECT_EQ(probe_onion_t::RENDEZVOUS, r.onion);
  EXPECT_EQ(19, r.cell_len);
  // Stays at its default, as this line has no --one-hop.
  EXPECT_EQ(probe_role_t::NONE, r.one_hop);
  EXPECT_EQ(2, r.circuit_handshake);
}

}  // namespace
