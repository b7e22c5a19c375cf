// The bandwidth file and the guard-fraction file: what each line does to
// the cache, the vote entries and the headers, the digest over the whole
// file, staleness, and the refusals with their warnings.
#include "feature/dirauth/bwauth.h"
#include "feature/dirauth/guardfraction.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "feature/nodelist/vote_routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/time_fmt.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Feeds small texts to the two parsers and checks the return value, the vote entries, the cache
// and the log. This fixed time is passed as the present, so ages come out to the second. For
// bandwidth files, read() keeps the headers and the digest of the latest text, while the
// measurement cache is shared by the process and has to be cleared between tests. Guard-fraction
// files are built by gf_file and parsed against fresh vote entries for each row. Two tests go
// through the file system to cover a path that cannot be opened.
constexpr time_t kNow = 1800000000;

// Forty equal hex digits are the text form of the 20-byte identity that id_raw gives for the same
// digit.
std::string id_hex(char c) { return std::string(40, c); }

// Takes 0-9 and upper-case A-F only. Multiplying by 17 puts the digit in both halves of a byte:
// 'A' is 10, and 10 * 17 = 170 = 0xAA.
std::string id_raw(char hexdigit) {
  std::string raw(20, '\0');
  const int v = hexdigit <= '9' ? hexdigit - '0' : hexdigit - 'A' + 10;
  for (char &c : raw)
    c = char(v * 17);
  return raw;
}

// Three vote entries with identities 11.., 22.., AA.. (unsorted on
// purpose).
struct entries_t {
  vote_routerstatus_t e[3] = {};
  // The list holds pointers into e and owns none of them, so the entries live as long as this
  // object, and a copied object would still list the first one's entries.
  smartlist_t *list = smartlist_new();
  entries_t() {
    const char ids[3] = {'A', '1', '2'};
    for (int i = 0; i < 3; ++i) {
      memcpy(e[i].status.identity_digest, id_raw(ids[i]).data(), 20);
      smartlist_add(list, &e[i]);
    }
  }
  ~entries_t() { smartlist_free(list); }
  const vote_routerstatus_t &by(char id) {
    for (auto &x : e)
      if (!memcmp(x.status.identity_digest, id_raw(id).data(), 20))
        return x;
    // An identity that is not among the three falls back to the entry of A, so callers must ask
    // for 'A', '1' or '2' only.
    return e[0];
  }
};

// The cache outlives the fixture object, so TearDown empties it. The vote entries are not reset by
// read(): a test that reads twice sees the marks of both files.
struct BwFile : testing::Test {
  void TearDown() override { dirserv_clear_measured_bw_cache(); }
  int read(const std::string &text) {
    // The strings of the previous read are dropped first, so header_list shows the latest file
    // only.
    smartlist_free_all(headers);
    headers = smartlist_new();
    return dirserv_read_measured_bandwidths_from_text(
        text.data(), text.size(), kNow, entries.list, headers, digest);
  }
  std::vector<std::string> header_list() const {
    std::vector<std::string> out;
    for (const char *h : smartlist_items<const char>(headers))
      out.push_back(h);
    return out;
  }
  ~BwFile() override { smartlist_free_all(headers); }
  log_capture logs;
  entries_t entries;
  smartlist_t *headers = nullptr;
  uint8_t digest[32] = {};
};

std::string ts(time_t t) { return std::to_string(t) + "\n"; }

TEST_F(BwFile, ExampleFileAppliesTheGoodLineOnly) {
  const std::string file = ts(kNow) +
                           "version=1.4.0\nsoftware=scanner\n=====\n"
                           "bw=7000 node_id=$" + id_hex('A') +
                           " nick=example1\n"
                           "bw=1 node_id=$" + id_hex('1') + " vote=0\n";
  // The line with vote=0 is well formed, yet it must reach neither the vote entry nor the cache; a
  // skipped line does not make the whole file fail.
  ASSERT_EQ(0, read(file));
  EXPECT_TRUE(entries.by('A').has_measured_bw);
  EXPECT_EQ(7000u, entries.by('A').measured_bw_kb);
  EXPECT_FALSE(entries.by('1').has_measured_bw);
  // The bare time on the first line is reported as a "timestamp=" header, and the separator line
  // is not a header.
  EXPECT_EQ((std::vector<std::string>{"timestamp=" + std::to_string(kNow),
                                      "version=1.4.0", "software=scanner"}),
            header_list());
  EXPECT_EQ(1, dirserv_get_measured_bw_cache_size());
  uint8_t expected[32];
  // The digest covers the text as given, with the separator and the skipped line included.
  crypto_digest256(reinterpret_cast<char *>(expected), file.data(),
                   file.size(), DIGEST_SHA256);
  EXPECT_EQ(0, memcmp(expected, digest, 32));
  EXPECT_TRUE(logs.has("Applied 1 measurements."));
}

TEST_F(BwFile, RelayLines) {
  struct row {
    const char *name;
    std::string line;
    bool applied;
    uint32_t value;
    const char *warning;  // nullptr: none expected
  };
  const std::vector<row> rows = {
      {"node_id without dollar", "bw=5 node_id=" + id_hex('2') + "\n", true,
       5, nullptr},
      {"words in any order, tabs too",
       "nick=x\tnode_id=$" + id_hex('2') + " bw=6\n", true, 6, nullptr},
      {"trailing letters in bw", "bw=5kb node_id=$" + id_hex('2') + "\n",
       false, 0, "Invalid bandwidth in bandwidth file line"},
      {"double bw", "bw=5 bw=6 node_id=$" + id_hex('2') + "\n", false, 0,
       "Double bw= in bandwidth file line"},
      {"double node_id",
       "bw=5 node_id=$" + id_hex('2') + " node_id=$" + id_hex('1') + "\n",
       false, 0, "Double node_id= in bandwidth file line"},
      {"short node_id", "bw=5 node_id=$" + id_hex('2').substr(1) + "\n",
       false, 0, "Invalid node_id in bandwidth file line"},
      {"missing bw after headers", "node_id=$" + id_hex('2') + "\n", false, 0,
       "Incomplete line in bandwidth file"},
      {"no newline at the end", "bw=5 node_id=$" + id_hex('2'), false, 0,
       "Incomplete line in bandwidth file"},
      {"empty line", "\n", false, 0, "Empty line in bandwidth file"},
      {"value beyond 32 bits saturates",
       "bw=99999999999 node_id=$" + id_hex('2') + "\n", true, UINT32_MAX,
       nullptr},
      {"negative bw", "bw=-5 node_id=$" + id_hex('2') + "\n", false, 0,
       "Invalid bandwidth in bandwidth file line"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Cache, entries and log all start anew, so a value or warning of one row cannot satisfy the
    // next.
    dirserv_clear_measured_bw_cache();
    entries_t fresh;
    logs.clear();
    // The separator closes the header section, so a line without bw= is judged as a broken relay
    // line and not as a header.
    const std::string file = ts(kNow) + "=====\n" + r.line;
    // A bad relay line costs only that relay: the result is 0 in every row. The headers and the
    // digest are optional, so null is passed for both.
    ASSERT_EQ(0, dirserv_read_measured_bandwidths_from_text(
                     file.data(), file.size(), kNow, fresh.list, nullptr,
                     nullptr));
    EXPECT_EQ(r.applied, bool(fresh.by('2').has_measured_bw));
    if (r.applied) {
      // The value field has 32 bits, so 99999999999 is stored as 4294967295 and not as its low
      // bits.
      EXPECT_EQ(r.value, fresh.by('2').measured_bw_kb);
    }
    if (r.warning) {
      EXPECT_TRUE(logs.has(r.warning));
    }
  }
}

TEST_F(BwFile, FileTimeRefusals) {
  struct row {
    const char *name;
    std::string file;
    const char *warning;
  };
  const std::string line = "bw=5 node_id=$" + id_hex('2') + "\n";
  const std::vector<row> rows = {
      {"empty", "", "Empty bandwidth file"},
      {"no newline after the time", std::to_string(kNow),
       "Long or truncated time in bandwidth file"},
      {"not a number", "soon\n" + line, "Non-integer time in bandwidth file"},
      {"one second too old", ts(kNow - MAX_MEASUREMENT_AGE - 1) + line,
       "Bandwidth measurement file stale. Age: 259201"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    logs.clear();
    // The stale row lies one second past the limit: 3 * 86400 + 1 = 259201, the age named in its
    // warning.
    EXPECT_EQ(-1, read(r.file));
    EXPECT_TRUE(logs.has(r.warning));
    uint8_t expected[32];
    // The digest is filled in for refused files too, the empty one included.
    crypto_digest256(reinterpret_cast<char *>(expected), r.file.data(),
                     r.file.size(), DIGEST_SHA256);
    EXPECT_EQ(0, memcmp(expected, digest, 32)) << "digest covers the file";
    // The line after the time is good in two of the rows, so an empty cache shows that a refused
    // time stops the reading before any relay line counts.
    EXPECT_EQ(0, dirserv_get_measured_bw_cache_size());
  }
  // An age equal to the limit is still accepted; only a greater one is stale.
  EXPECT_EQ(0, read(ts(kNow - MAX_MEASUREMENT_AGE) + line)) << "3 days: ok";
}

TEST_F(BwFile, HeaderSection) {
  // The timestamp and 60 keys make 61 usable headers, more than the limit. The timestamp takes the
  // first place and k0 to k48 the next 49, so the list ends at 50.
  std::string file = ts(kNow) + "spaced=a b\n";
  for (int i = 0; i < 60; ++i)
    file += "k" + std::to_string(i) + "=v\n";
  ASSERT_EQ(0, read(file));
  const auto h = header_list();
  ASSERT_EQ(size_t(MAX_BW_FILE_HEADER_COUNT_IN_VOTE), h.size());
  EXPECT_EQ("k0=v", h[1]) << "a value with a space is not kept";
  EXPECT_EQ("k48=v", h.back());

  // A relay line ends the headers even without the separator.
  ASSERT_EQ(0, read(ts(kNow) + "a=1\nbw=5 node_id=$" + id_hex('1') +
                    "\nb=2\n"));
  // b=2 comes after the relay line, so it is no longer taken as a header.
  EXPECT_EQ((std::vector<std::string>{"timestamp=" + std::to_string(kNow),
                                      "a=1"}),
            header_list());
}

TEST_F(BwFile, CacheKeepsNewerValuesAndExpires) {
  dirserv_cache_measured_bw(id_raw('1').data(), 10, kNow - 100);
  // The second value is larger but was measured 100 seconds earlier; the time decides and not the
  // size, so 10 stays.
  dirserv_cache_measured_bw(id_raw('1').data(), 20, kNow - 200);
  int64_t bw = 0;
  time_t as_of = 0;
  ASSERT_EQ(1, dirserv_query_measured_bw_cache_kb(id_raw('1').data(), &bw,
                                                  &as_of));
  EXPECT_EQ(10, bw) << "an older file never replaces a newer value";
  EXPECT_EQ(kNow - 100, as_of);
  // Caching does not look at the age, so the stale value is counted until the next read expires
  // it.
  dirserv_cache_measured_bw(id_raw('2').data(), 30,
                            kNow - MAX_MEASUREMENT_AGE - 1);
  EXPECT_EQ(2, dirserv_get_measured_bw_cache_size());
  // Reading any file drops what went stale.
  ASSERT_EQ(0, read(ts(kNow) + "=====\n"));
  EXPECT_TRUE(dirserv_has_measured_bw(id_raw('1').data()));
  EXPECT_FALSE(dirserv_has_measured_bw(id_raw('2').data()));
  // Both output pointers may be null when only the presence matters; 0 means not cached.
  EXPECT_EQ(0, dirserv_query_measured_bw_cache_kb(id_raw('2').data(),
                                                  nullptr, nullptr));
}

TEST_F(BwFile, ReadFromDiskAndMissingFile) {
  temp_dir dir;
  // The function that reads from disk takes no time argument, so the file needs the real time and
  // not kNow to be fresh.
  const std::string text = ts(time(nullptr)) + "bw=9 node_id=$" +
                           id_hex('A') + "\n";
  const std::string path = dir.put("bw", text);
  EXPECT_EQ(0, dirserv_read_measured_bandwidths(path.c_str(), nullptr,
                                                nullptr, digest));
  EXPECT_TRUE(dirserv_has_measured_bw(id_raw('A').data()));
  EXPECT_EQ(-1, dirserv_read_measured_bandwidths(dir.sub("none").c_str(),
                                                 nullptr, nullptr, digest));
  EXPECT_TRUE(logs.has("Can't open bandwidth file at configured location"));
  // After the failed open the digest is that of zero bytes, so the one left by the first read does
  // not survive.
  uint8_t empty[32];
  crypto_digest256(reinterpret_cast<char *>(empty), "", 0, DIGEST_SHA256);
  EXPECT_EQ(0, memcmp(empty, digest, 32));
}

struct GuardFraction : testing::Test {
  log_capture logs;
  entries_t entries;
};

std::string gf_file(time_t written, const std::string &lines) {
  return "guardfraction-file-version 1\nwritten-at " +
         iso_time_string(written) + "\nn-inputs 10 3\n" + lines;
}

TEST_F(GuardFraction, Files) {
  // The result is the number of guards parsed, or -1 when the file is refused; a bad guard line is
  // warned about and not counted.
  struct row {
    const char *name;
    std::string file;
    int result;
    int pct_1;  // -1: none set on relay 11..
    int pct_a;
    const char *warning;
  };
  const std::string seen1 = "guard-seen " + id_hex('1') + " 40 8\n";
  const std::string seena = "guard-seen " + id_hex('A') + " 101 8\n";
  // In the third row the guard line comes before the old date. No entry may be marked until the
  // rest of the file has been read, or relay 11.. would keep 40 from a refused file.
  const std::vector<row> rows = {
      {"good lines apply, 101 is warned", gf_file(kNow - 3600, seen1 + seena),
       1, 40, -1, "wrong percentage '101'"},
      {"eight days old", gf_file(kNow - 8 * 86400, seen1), -1, -1, -1,
       "was written very long ago"},
      {"old date after the guards still applies nothing",
       "guardfraction-file-version 1\n" + seen1 + "written-at " +
           iso_time_string(kNow - 8 * 86400) + "\n",
       -1, -1, -1, "was written very long ago"},
      {"bad date", "written-at yesterday\n" + seen1, -1, -1, -1,
       "Bad date 'yesterday'. Ignoring"},
      {"unknown version", "guardfraction-file-version 2\n" + seen1, -1, -1,
       -1, "Got unknown guardfraction version 2."},
      {"two parts only", gf_file(kNow, "guard-seen " + id_hex('1') + " 40\n"),
       0, -1, -1, "bad line '"},
      {"bad digest", gf_file(kNow, "guard-seen XYZ 40 8\n"), 0, -1, -1,
       "bad digest 'XYZ'"},
      {"unknown keyword", gf_file(kNow, "colour blue\n" + seen1), 1, 40, -1,
       "Unknown guardfraction line 4 (colour blue)"},
      {"n-inputs incomplete", "n-inputs 7\n", 0, -1, -1,
       "incomplete line '7'"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    entries_t fresh;
    logs.clear();
    EXPECT_EQ(r.result, dirserv_read_guardfraction_file_from_str(
                            r.file.c_str(), kNow, fresh.list));
    // Folds the flag and the value into one number, so that "not set" is distinct from a fraction
    // of 0.
    const auto pct = [](const vote_routerstatus_t &e) {
      return e.status.has_guardfraction ? int(e.status.guardfraction_percentage)
                                        : -1;
    };
    EXPECT_EQ(r.pct_1, pct(fresh.by('1')));
    EXPECT_EQ(r.pct_a, pct(fresh.by('A')));
    EXPECT_TRUE(logs.has(r.warning));
  }
}

TEST_F(GuardFraction, WithoutListCountsAndSays) {
  const std::string file =
      gf_file(kNow, "guard-seen " + id_hex('1') + " 40 8\n");
  // Without a list the guard is still parsed and counted in the result, but there is no entry to
  // apply it to, so the message says 1 parsed and 0 applied.
  EXPECT_EQ(1, dirserv_read_guardfraction_file_from_str(file.c_str(), kNow,
                                                        nullptr));
  EXPECT_TRUE(logs.has(
      "Successfully parsed guardfraction file with 10 consensuses over 3 "
      "days. Parsed 1 nodes and applied 0 of them (no routerstatus "
      "provided)."));
  EXPECT_EQ(-1, dirserv_read_guardfraction_file("/nonexistent/gf", nullptr));
  EXPECT_TRUE(logs.has("Cannot open guardfraction file '/nonexistent/gf'. "
                       "Failing."));
}

}  // namespace
