// Choosing the bandwidth weights: the case follows from which of exits
// and guards are scarce (under a third of the total), each case fixes
// some weights and solves for the rest, and the result must pass the
// check before it is written.
#include "feature/dirauth/dirvote_weights.h"

#include <algorithm>
#include <cstdlib>

#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

namespace {

constexpr int64_t kWeightMargin = 10;

struct weights_t {
  int64_t Wgg = 0, Wgd = 0, Wmg = 0, Wme = 0, Wmd = 0, Wee = 0, Wed = 0;
};

struct totals_t {
  int64_t G, M, E, D, T, S;
};

bw_weights_error_t check(const weights_t &w, const totals_t &t) {
  return networkstatus_check_weights(w.Wgg, w.Wgd, w.Wmg, w.Wme, w.Wmd, w.Wee,
                                     w.Wed, t.S, t.G, t.M, t.E, t.D, t.T);
}

void warn_weights_error(bw_weights_error_t err, const char *casename,
                        const weights_t &w, const totals_t &t) {
  log_warn(LD_DIR,
           "Bw Weights error %d for %s v10. G=%ld M=%ld E=%ld D=%ld T=%ld "
           "Wmd=%d Wme=%d Wmg=%d Wed=%d Wee=%d Wgd=%d Wgg=%d Wme=%d Wmg=%d "
           "weight_scale=%d",
           int(err), casename, long(t.G), long(t.M), long(t.E), long(t.D),
           long(t.T), int(w.Wmd), int(w.Wme), int(w.Wmg), int(w.Wed),
           int(w.Wee), int(w.Wgd), int(w.Wgg), int(w.Wme), int(w.Wmg),
           int(t.S));
}

// Neither exits nor guards are scarce.
bool case1(const totals_t &t, weights_t *w, const char **casename) {
  *casename = "Case 1 (Wgd=Wmd=Wed)";
  w->Wgd = w->Wed = w->Wmd = t.S / 3;
  w->Wee = (t.S * (t.E + t.G + t.M)) / (3 * t.E);
  w->Wme = t.S - w->Wee;
  w->Wmg = (t.S * (2 * t.G - t.E - t.M)) / (3 * t.G);
  w->Wgg = t.S - w->Wmg;
  const bw_weights_error_t err = check(*w, t);
  if (err) {
    warn_weights_error(err, *casename, *w, t);
    return false;
  }
  return true;
}

// Both are scarce.
bool case2(const totals_t &t, weights_t *w, const char **casename) {
  const int64_t R = std::min(t.E, t.G), Sc = std::max(t.E, t.G);
  if (R + t.D < Sc) {
    w->Wgg = w->Wee = t.S;
    w->Wmg = w->Wme = w->Wmd = 0;
    if (t.E < t.G) {
      *casename = "Case 2a (E scarce)";
      w->Wed = t.S;
      w->Wgd = 0;
    } else {
      *casename = "Case 2a (G scarce)";
      w->Wed = 0;
      w->Wgd = t.S;
    }
    return true;
  }
  *casename = "Case 2b1 (Wgg=weight_scale, Wmd=Wgd)";
  w->Wee = (t.S * (t.E - t.G + t.M)) / t.E;
  w->Wed = (t.S * (t.D - 2 * t.E + 4 * t.G - 2 * t.M)) / (3 * t.D);
  w->Wme = (t.S * (t.G - t.M)) / t.E;
  w->Wmg = 0;
  w->Wgg = t.S;
  w->Wmd = w->Wgd = (t.S - w->Wed) / 2;
  if (!check(*w, t))
    return true;
  *casename = "Case 2b2 (Wgg=weight_scale, Wee=weight_scale)";
  w->Wgg = w->Wee = t.S;
  w->Wed = (t.S * (t.D - 2 * t.E + t.G + t.M)) / (3 * t.D);
  w->Wmd = (t.S * (t.D - 2 * t.M + t.G + t.E)) / (3 * t.D);
  w->Wme = w->Wmg = 0;
  if (w->Wmd < 0) {
    *casename = "Case 2b3 (Wmd=0)";
    w->Wmd = 0;
    log_warn(LD_DIR,
             "Too much Middle bandwidth on the network to calculate "
             "balanced bandwidth-weights. Consider increasing the number "
             "of Guard nodes by lowering the requirements.");
  }
  w->Wgd = t.S - w->Wed - w->Wmd;
  const bw_weights_error_t err = check(*w, t);
  if (err != BW_WEIGHTS_NO_ERROR && err != BW_WEIGHTS_BALANCE_MID_ERROR) {
    warn_weights_error(err, *casename, *w, t);
    return false;
  }
  return true;
}

// Exactly one of them is scarce.
bool case3(const totals_t &t, weights_t *w, const char **casename) {
  const int64_t Sm = std::min(t.E, t.G);
  if (3 * (Sm + t.D) < t.T) {
    if (t.G < t.E) {
      *casename = "Case 3a (G scarce)";
      w->Wgg = w->Wgd = t.S;
      w->Wmd = w->Wed = w->Wmg = 0;
      w->Wme = t.E < t.M ? 0 : (t.S * (t.E - t.M)) / (2 * t.E);
      w->Wee = t.S - w->Wme;
    } else {
      *casename = "Case 3a (E scarce)";
      w->Wee = w->Wed = t.S;
      w->Wmd = w->Wgd = w->Wme = 0;
      w->Wmg = t.G < t.M ? 0 : (t.S * (t.G - t.M)) / (2 * t.G);
      w->Wgg = t.S - w->Wmg;
    }
    return true;
  }
  if (t.G < t.E) {
    *casename = "Case 3bg (G scarce, Wgg=weight_scale, Wmd == Wed)";
    w->Wgg = t.S;
    w->Wgd = (t.S * (t.D - 2 * t.G + t.E + t.M)) / (3 * t.D);
    w->Wmg = 0;
    w->Wee = (t.S * (t.E + t.M)) / (2 * t.E);
    w->Wme = t.S - w->Wee;
    w->Wmd = w->Wed = (t.S - w->Wgd) / 2;
  } else {
    *casename = "Case 3be (E scarce, Wee=weight_scale, Wmd == Wgd)";
    w->Wee = t.S;
    w->Wed = (t.S * (t.D - 2 * t.E + t.G + t.M)) / (3 * t.D);
    w->Wme = 0;
    w->Wgg = (t.S * (t.G + t.M)) / (2 * t.G);
    w->Wmg = t.S - w->Wgg;
    w->Wmd = w->Wgd = (t.S - w->Wed) / 2;
  }
  const bw_weights_error_t err = check(*w, t);
  if (err) {
    warn_weights_error(err, *casename, *w, t);
    return false;
  }
  return true;
}

}  // namespace

bw_weights_error_t networkstatus_check_weights(
    int64_t Wgg, int64_t Wgd, int64_t Wmg, int64_t Wme, int64_t Wmd,
    int64_t Wee, int64_t Wed, int64_t weight_scale, int64_t G, int64_t M,
    int64_t E, int64_t D, int64_t T) {
  bw_weights_error_t err = BW_WEIGHTS_NO_ERROR;
  const int64_t S = weight_scale;
  const int64_t balance_margin = kWeightMargin * T / 3;
  const int64_t B = Wgg * G + Wgd * D;
  auto out_of_range = [S](int64_t w) { return w < 0 || w > S; };
  if (std::llabs(Wed + Wmd + Wgd - S) > kWeightMargin)
    err = BW_WEIGHTS_SUMD_ERROR;
  else if (std::llabs(Wmg + Wgg - S) > kWeightMargin)
    err = BW_WEIGHTS_SUMG_ERROR;
  else if (std::llabs(Wme + Wee - S) > kWeightMargin)
    err = BW_WEIGHTS_SUME_ERROR;
  else if (out_of_range(Wgg) || out_of_range(Wgd) || out_of_range(Wmg) ||
           out_of_range(Wme) || out_of_range(Wmd) || out_of_range(Wed) ||
           out_of_range(Wee))
    err = BW_WEIGHTS_RANGE_ERROR;
  else if (std::llabs(B - (Wee * E + Wed * D)) > balance_margin)
    err = BW_WEIGHTS_BALANCE_EG_ERROR;
  else if (std::llabs(B - (S * M + Wmg * G + Wmd * D + Wme * E)) >
           balance_margin)
    err = BW_WEIGHTS_BALANCE_MID_ERROR;
  if (err)
    log_info(LD_DIR,
             "Bw weight mismatch %d. G=%ld M=%ld E=%ld D=%ld T=%ld Wmd=%d "
             "Wme=%d Wmg=%d Wed=%d Wee=%d Wgd=%d Wgg=%d Wme=%d Wmg=%d",
             int(err), long(G), long(M), long(E), long(D), long(T), int(Wmd),
             int(Wme), int(Wmg), int(Wed), int(Wee), int(Wgd), int(Wgg),
             int(Wme), int(Wmg));
  return err;
}

int networkstatus_compute_bw_weights_v10(std::string *chunks, int64_t G,
                                         int64_t M, int64_t E, int64_t D,
                                         int64_t T, int64_t weight_scale) {
  if (G <= 0 || M <= 0 || E <= 0 || D <= 0) {
    log_warn(LD_DIR,
             "Consensus with empty bandwidth: G=%ld M=%ld E=%ld D=%ld T=%ld",
             long(G), long(M), long(E), long(D), long(T));
    return 0;
  }
  const totals_t t{G, M, E, D, T, weight_scale};
  weights_t w;
  const char *casename = nullptr;
  bool ok;
  if (3 * E >= T && 3 * G >= T)
    ok = case1(t, &w, &casename);
  else if (3 * E < T && 3 * G < T)
    ok = case2(t, &w, &casename);
  else
    ok = case3(t, &w, &casename);
  if (!ok)
    return 0;
  const int S = int(weight_scale);
  char *line = nullptr;
  vek_asprintf(&line,
               "bandwidth-weights Wbd=%d Wbe=%d Wbg=%d Wbm=%d Wdb=%d Web=%d "
               "Wed=%d Wee=%d Weg=%d Wem=%d Wgb=%d Wgd=%d Wgg=%d Wgm=%d "
               "Wmb=%d Wmd=%d Wme=%d Wmg=%d Wmm=%d\n",
               int(w.Wmd), int(w.Wme), int(w.Wmg), S, S, S, int(w.Wed),
               int(w.Wee), int(w.Wed), int(w.Wee), S, int(w.Wgd), int(w.Wgg),
               int(w.Wgg), S, int(w.Wmd), int(w.Wme), int(w.Wmg), S);
  *chunks += line;
  vek_free(line);
  log_notice(LD_CIRC,
             "Computed bandwidth weights for %s with v10: G=%ld M=%ld E=%ld "
             "D=%ld T=%ld",
             casename, long(G), long(M), long(E), long(D), long(T));
  return 1;
}
