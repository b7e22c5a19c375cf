// Checks that a consensus's bandwidth weights balance guard, middle and
// exit capacity as the weight rules demand.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"

namespace {

// The eleven weights, in order.
enum { Wgg, Wgm, Wgd, Wmg, Wmm, Wme, Wmd, Weg, Wem, Wee, Wed, N_WEIGHTS };
// Must keep the order of the enumeration, since one index selects both the name and the weight.
constexpr const char *kWeightNames[N_WEIGHTS] = {
    "Wgg", "Wgm", "Wgd", "Wmg", "Wmm", "Wme", "Wmd", "Weg", "Wem", "Wee",
    "Wed"};

// Bandwidth by class (G guard only, M neither, E exit only, D both; T all)
// and the weighted totals each position receives.
struct bw_sums {
  // The plain sums are integers and choose the case; the weighted totals are what the case's
  // conditions are tested on.
  int64_t G = 0, M = 0, E = 0, D = 0, T = 0;
  double Gtotal = 0, Mtotal = 0, Etotal = 0;
};

// Expects the weights as published, before division by SCALE. Pairs that should match may differ
// by 1, and weights that share out one class may miss SCALE by a thousandth: with a scale of
// 10000, Wgg + Wmg may be 9990 to 10010. It goes on after a failure so that all mismatches are
// logged.
bool weights_are_sane(const double *w, int64_t scale) {
  const double s = double(scale);
  bool ok = true;
  auto fail = [&ok](const std::string &msg) {
    log_warn(LD_BUG, "%s", msg.c_str());
    ok = false;
  };
  char buf[256];
  auto fmt = [&buf](const char *f, auto... a) {
    vek_snprintf(buf, sizeof(buf), f, a...);
    return std::string(buf);
  };
  if (std::fabs(w[Wmm] - s) > 1)
    fail(fmt("Wmm=%f != %ld", w[Wmm], long(scale)));
  if (std::fabs(w[Wem] - w[Wee]) > 1)
    fail(fmt("Wem=%f != Wee=%f", w[Wem], w[Wee]));
  if (std::fabs(w[Wgm] - w[Wgg]) > 1)
    fail(fmt("Wgm=%f != Wgg=%f", w[Wgm], w[Wgg]));
  if (std::fabs(w[Weg] - w[Wed]) > 1)
    fail(fmt("Wed=%f != Weg=%f", w[Wed], w[Weg]));
  if (std::fabs(w[Wgg] + w[Wmg] - s) > 0.001 * s)
    fail(fmt("Wgg=%f != %ld - Wmg=%f", w[Wgg], long(scale), w[Wmg]));
  if (std::fabs(w[Wee] + w[Wme] - s) > 0.001 * s)
    fail(fmt("Wee=%f != %ld - Wme=%f", w[Wee], long(scale), w[Wme]));
  if (std::fabs(w[Wgd] + w[Wmd] + w[Wed] - s) > 0.001 * s)
    fail(fmt("Wgd=%f + Wmd=%f + Wed=%f != %ld", w[Wgd], w[Wmd], w[Wed],
             long(scale)));
  return ok;
}

// W must already be fractions of 1. A router without a bandwidth is left out of T as well, so it
// cannot shift the choice of case.
bw_sums sum_bandwidths(const networkstatus_t *ns, const double *w) {
  bw_sums s;
  for (const routerstatus_t *rs :
       smartlist_items<routerstatus_t>(ns->routerstatus_list)) {
    if (!rs->has_bandwidth) {
      log_warn(LD_BUG, "Missing consensus bandwidth for router %s",
               rs->nickname);
      continue;
    }
    const int64_t b = rs->bandwidth_kb;
    const double bd = double(b);
    // A bad exit is counted as if it had no exit flag, so it lands in G or M.
    const bool exit = rs->is_exit && !rs->is_bad_exit;
    const bool guard = rs->is_possible_guard;
    s.T += b;
    if (exit && guard) {
      s.D += b;
      s.Gtotal += w[Wgd] * bd;
      s.Mtotal += w[Wmd] * bd;
      s.Etotal += w[Wed] * bd;
    } else if (exit) {
      s.E += b;
      s.Mtotal += w[Wme] * bd;
      s.Etotal += w[Wee] * bd;
    } else if (guard) {
      s.G += b;
      s.Gtotal += w[Wgg] * bd;
      s.Mtotal += w[Wmg] * bd;
    } else {
      s.M += b;
      s.Mtotal += w[Wmm] * bd;
    }
  }
  return s;
}

// Checks of one case; each failure is logged with the case's name.
class case_checker {
 public:
  case_checker(const bw_sums &s, const double *w) : s_(s), w_(w) {}
  void set_name(const char *name) { name_ = name; }
  const char *name() const { return name_; }
  bool ok() const { return ok_; }
  // Allows a difference of 1% of the larger value: 1000 against 991 passes, 1000 against 989
  // fails. Two zeros pass.
  void equal(double x, double y, const char *what) {
    if (std::fabs(x - y) > 0.01 * std::max(x, y))
      fail(what, x, y);
  }
  void at_most(double x, double y, const char *what) {
    if (x > y)
      fail(what, x, y);
  }
  void at_least(double x, double y, const char *what) {
    if (x < y)
      fail(what, x, y);
  }
  void all_equal() {
    equal(s_.Etotal, s_.Mtotal, "Etotal %f != Mtotal %f. ");
    equal(s_.Etotal, s_.Gtotal, "Etotal %f != Gtotal %f. ");
    equal(s_.Mtotal, s_.Gtotal, "Mtotal %f != Gtotal %f. ");
  }

 private:
  // WHAT is itself the format, so it must take two values: a %f, then either another %f or the "T
  // %ld" that selects the integer form.
  void fail(const char *what, double x, double y) {
    char cond[128], rest[512];
    // Conditions against T print it as an integer.
    if (strstr(what, "T %ld"))
      vek_snprintf(cond, sizeof(cond), what, x, long(y));
    else
      vek_snprintf(cond, sizeof(cond), what, x, y);
    vek_snprintf(rest, sizeof(rest),
                 "G=%ld M=%ld E=%ld D=%ld T=%ld. Wgg=%f Wgd=%f Wmg=%f "
                 "Wme=%f Wmd=%f Wee=%f Wed=%f",
                 long(s_.G), long(s_.M), long(s_.E), long(s_.D), long(s_.T),
                 w_[Wgg], w_[Wgd], w_[Wmg], w_[Wme], w_[Wmd], w_[Wee],
                 w_[Wed]);
    log_warn(LD_DIR, "Bw Weight Failure for %s: %s%s", name_, cond, rest);
    ok_ = false;
  }
  // Both are borrowed, so the sums and the weights must outlive the checker.
  const bw_sums &s_;
  const double *w_;
  const char *name_ = "";
  bool ok_ = true;
};

// Case 2: both exits and guards scarce.
void check_case2(const bw_sums &s, case_checker *c) {
  const int64_t R = std::min(s.E, s.G), S = std::max(s.E, s.G);
  const double T = double(s.T);
  // Even all of D cannot lift the scarcer class to the other. With E=10, G=30 and T=100, D=15
  // gives 25 < 30 and lands here, while D=20 reaches 30 and does not.
  if (R + s.D < S) {
    c->set_name("Case 2a");
    const bool e_scarcer = s.E < s.G;
    const double Rt = e_scarcer ? s.Etotal : s.Gtotal;
    const double St = e_scarcer ? s.Gtotal : s.Etotal;
    c->at_most(Rt, St, "Rtotal %f > Stotal %f. ");
    c->at_most(3 * Rt, T, "3*Rtotal %f > T %ld. ");
    c->at_most(3 * St, T, "3*Stotal %f > T %ld. ");
    c->at_least(3 * s.Mtotal, T, "3*Mtotal %f < T %ld. ");
  } else if (s.D != 0 && 3 * s.M < s.T) {
    // The middle is below a third too and there is D to hand out, so all three positions are
    // expected to come out even.
    c->set_name("Case 2b (balanced)");
    c->all_equal();
  } else {
    c->set_name("Case 2b");
    // Here the middle has a third or more, or D is empty, so just exit and guard are compared.
    c->equal(s.Etotal, s.Gtotal, "Etotal %f != Gtotal %f. ");
  }
}

// Case 3: exactly one of exits and guards scarce.
void check_case3(const bw_sums &s, case_checker *c) {
  const int64_t S = std::min(s.E, s.G), NS = std::max(s.E, s.G);
  const double T = double(s.T);
  // D is enough to bring the scarce class up to a third. With T=100 and S=10, D=25 gives 105 >=
  // 100 and full balance is demanded; D=20 gives 90 and is case 3a.
  if (3 * (S + s.D) >= s.T) {
    c->set_name("Case 3b");
    c->all_equal();
    return;
  }
  const bool g_scarce = s.G < s.E;
  c->set_name(g_scarce ? "Case 3a (G scarce)" : "Case 3a (E scarce)");
  const double St = g_scarce ? s.Gtotal : s.Etotal;
  const double NSt = g_scarce ? s.Etotal : s.Gtotal;
  c->at_most(3 * St, T, "3*Stotal %f > T %ld. ");
  // When the plentiful class is at least as large as the middle, the two must end up equal;
  // otherwise it must still keep a third of T.
  if (NS >= s.M)
    c->equal(NSt, s.Mtotal, "NStotal %f != Mtotal %f. ");
  else
    c->at_least(3 * NSt, T, "3*NStotal %f < T %ld. ");
}

}  // namespace

// Returns 1 when all checks hold and 0 otherwise, which includes a consensus that lacks a weight.
int networkstatus_verify_bw_weights(networkstatus_t *ns,
                                    int consensus_method) {
  (void)consensus_method;
  const int32_t scale = networkstatus_get_weight_scale_param(ns);
  vek_assert(scale >= 1);
  double w[N_WEIGHTS];
  for (int i = 0; i < N_WEIGHTS; ++i) {
    // The default of -1 marks a missing weight, because 0 is a legitimate value.
    w[i] = networkstatus_get_bw_weight(ns, kWeightNames[i], -1);
    if (w[i] < 0) {
      log_warn(LD_BUG, "No bandwidth weights produced in consensus!");
      return 0;
    }
  }
  // Has to run before the division below, as it compares against the scale. The case checks follow
  // even if it fails, so their failures are logged too.
  bool valid = weights_are_sane(w, scale);
  for (double &x : w)
    x /= scale;
  const bw_sums s = sum_bandwidths(ns, w);
  case_checker c(s, w);
  // Multiplying by three avoids the rounding of T/3: with T=100, E=33 is scarce since 99 < 100,
  // though the integer quotient is 33. If all sums are zero this is case 1, and it passes.
  if (3 * s.E >= s.T && 3 * s.G >= s.T) {
    c.set_name("Case 1");
    c.all_equal();
  } else if (3 * s.E < s.T && 3 * s.G < s.T) {
    check_case2(s, &c);
  } else {
    check_case3(s, &c);
  }
  valid = valid && c.ok();
  if (valid)
    log_notice(LD_DIR, "Bandwidth-weight %s is verified and valid.",
               c.name());
  return valid ? 1 : 0;
}
