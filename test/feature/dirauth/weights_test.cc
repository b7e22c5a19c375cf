// The bandwidth weights: one network of totals per case, the line written
// when the weights pass the check (which the written values pass again),
// and no line when they do not.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "feature/dirauth/dirvote_weights.h"
#include "support/log_capture.h"

namespace {

// Tests the bandwidth weight computation and the check that goes with it, from four totals G, M, E
// and D. The first test lets the computation append its line, parses the values back out and
// passes them to the check with the same totals. The second skips the computation and hands fixed
// weights to the check, expecting a particular error for each row. Both use a scale of 10000, so a
// weight of 10000 is full weight and 3333 about a third.
constexpr int64_t kScale = 10000;

// The "name=value" pairs of a "bandwidth-weights" line.
std::map<std::string, int64_t> weights_of(const std::string &line) {
  // The text up to the first space is dropped as the keyword. Since a map holds one value per
  // name, the size compared with 19 later counts distinct names.
  std::map<std::string, int64_t> out;
  std::istringstream in(line.substr(line.find(' ') + 1));
  std::string item;
  while (in >> item)
    out[item.substr(0, item.find('='))] =
        std::stoll(item.substr(item.find('=') + 1));
  return out;
}

TEST(Weights, EachCase) {
  struct row {
    const char *name;
    int64_t G, M, E, D;
    const char *casename;  // logged when the line is written
    bool written;
    int64_t Wgd = -1;  // expected when not -1
    bool checked = true;  // scarce cases 2a and 3a are not checked
  };
  // The cases turn on a third of T. In the first row T is 30000 and both G and E exceed 10000, so
  // neither is scarce. In "guards scarce" T is 5000: G at 1000 is below 1666, E at 2000 above it.
  // In the unbalanceable row T is 31000, and G, E and D together make 11000, far short of two
  // thirds.
  const row rows[] = {
      {"plenty of both, equal", 12000, 5000, 12000, 1000,
       "Case 1 (Wgd=Wmd=Wed)", true, 3333},
      {"both scarce, exits most", 1000, 5000, 3000, 1000,
       "Case 2a (G scarce)", true, kScale, false},
      {"both scarce, guards most", 3000, 20000, 1000, 500,
       "Case 2a (E scarce)", true, 0, false},
      {"both scarce, balanced by D", 3000, 2000, 3000, 12000,
       "Case 2b1 (Wgg=weight_scale, Wmd=Wgd)", true},
      {"2b1 out of range", 3000, 5000, 3000, 9000,
       "Case 2b2 (Wgg=weight_scale, Wee=weight_scale)", true},
      {"too much middle", 16588, 29755, 21488, 21356, "Case 2b3 (Wmd=0)",
       true, -1},
      {"too much middle, unbalanceable", 5000, 20000, 5000, 1000, nullptr,
       false},
      {"guards scarce, little D", 1000, 1000, 5000, 1000,
       "Case 3a (G scarce)", true, -1, false},
      {"exits scarce, little D", 5000, 1000, 1000, 100, "Case 3a (E scarce)",
       true, -1, false},
      {"guards scarce", 1000, 1000, 2000, 1000,
       "Case 3bg (G scarce, Wgg=weight_scale, Wmd == Wed)", true},
      {"exits scarce", 2000, 1000, 1000, 1000,
       "Case 3be (E scarce, Wee=weight_scale, Wmd == Wgd)", true},
      {"no guards", 0, 1000, 1000, 1000, nullptr, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Declared inside the loop so that a message logged for an earlier row cannot satisfy this
    // one.
    log_capture logs;
    std::string chunks = "directory-footer\n";
    const int64_t T = r.G + r.M + r.E + r.D;
    EXPECT_EQ(r.written ? 1 : 0, networkstatus_compute_bw_weights_v10(
                                     &chunks, r.G, r.M, r.E, r.D, T, kScale));
    if (!r.written) {
      // Refused totals must leave the caller's text exactly as it was, without part of a line.
      EXPECT_EQ("directory-footer\n", chunks);
      continue;
    }
    EXPECT_TRUE(logs.has((std::string("Computed bandwidth weights for ") +
                          r.casename + " with v10")
                             .c_str()));
    const std::string line = chunks.substr(chunks.find("bandwidth-weights"));
    ASSERT_EQ('\n', line.back());
    auto w = weights_of(line);
    ASSERT_EQ(19u, w.size()) << line;
    EXPECT_EQ(kScale, w["Wbm"]);
    EXPECT_EQ(w["Wed"], w["Weg"]);
    EXPECT_EQ(w["Wgg"], w["Wgm"]);
    if (r.Wgd >= 0) {
      EXPECT_EQ(r.Wgd, w["Wgd"]);
    }
    if (!r.checked)
      continue;
    const bw_weights_error_t err = networkstatus_check_weights(
        w["Wgg"], w["Wgd"], w["Wmg"], w["Wme"], w["Wmd"], w["Wee"], w["Wed"],
        kScale, r.G, r.M, r.E, r.D, T);
    // Case 2b may leave the middle out of balance: in "too much middle" M is 29755 while a third
    // of T is 29729, so M exceeds its share even with Wmd at 0.
    EXPECT_TRUE(err == BW_WEIGHTS_NO_ERROR ||
                (std::string(r.casename).starts_with("Case 2b") &&
                 err == BW_WEIGHTS_BALANCE_MID_ERROR))
        << err;
  }
}

TEST(Weights, CheckReportsTheFirstFailure) {
  struct row {
    const char *name;
    int64_t Wgg, Wgd, Wmg, Wme, Wmd, Wee, Wed;
    bw_weights_error_t err;
  };
  // Case 1's weights for these totals, then one change each.
  const int64_t G = 12000, M = 5000, E = 12000, D = 1000, T = 30000;
  // The order of the checks shapes the rows: to reach a later one, a row must pass those before
  // it. "Out of range" pairs 10005 with -5, which still sum to 10000. "Exits weighted too much"
  // keeps 0 + 10000 for E, but E then carries 123333000 against 100005000 for G. The last row
  // moves 60 from Wmd to Wgd, so the D sum stays 9999.
  const row rows[] = {
      {"balanced", 8056, 3333, 1944, 1945, 3333, 8055, 3333,
       BW_WEIGHTS_NO_ERROR},
      {"D sum off", 8056, 3333, 1944, 1945, 3333, 8055, 3400,
       BW_WEIGHTS_SUMD_ERROR},
      {"G sum off", 8000, 3333, 1944, 1945, 3333, 8055, 3333,
       BW_WEIGHTS_SUMG_ERROR},
      {"E sum off", 8056, 3333, 1944, 1900, 3333, 8055, 3333,
       BW_WEIGHTS_SUME_ERROR},
      {"out of range", 10005, 3333, -5, 1945, 3333, 8055, 3333,
       BW_WEIGHTS_RANGE_ERROR},
      {"exits weighted too much", 8056, 3333, 1944, 0, 3333, 10000, 3333,
       BW_WEIGHTS_BALANCE_EG_ERROR},
      {"middles weighted too little", 8056, 3393, 1944, 1945, 3273, 8055,
       3333, BW_WEIGHTS_BALANCE_MID_ERROR},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.err,
              networkstatus_check_weights(r.Wgg, r.Wgd, r.Wmg, r.Wme, r.Wmd,
                                          r.Wee, r.Wed, kScale, G, M, E, D, T));
  }
}

}  // namespace
