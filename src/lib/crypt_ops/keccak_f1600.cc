// The Keccak-f[1600] permutation. The round constants and rotation offsets
// are derived at compile time from their defining LFSR and walk, so no
// hand-copied table can be wrong. Each round runs theta, then rho and pi
// into a second array, then chi and iota back into the state; the loops
// unroll fully so the lanes live in registers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "lib/crypt_ops/keccak.h"

namespace {

constexpr int kRounds = 24;

// rc(t) of FIPS 202: one output bit of the degree-8 LFSR.
constexpr bool keccak_rc_bit(int t) {
  if (t % 255 == 0) return true;
  unsigned r = 1;
  for (int i = 1; i <= t % 255; ++i) {
    r <<= 1;
    if (r & 0x100) r ^= 0x171;  // x^8 + x^6 + x^5 + x^4 + 1
  }
  return r & 1;
}

constexpr std::array<uint64_t, kRounds> make_round_constants() {
  std::array<uint64_t, kRounds> rc{};
  for (int ir = 0; ir < kRounds; ++ir)
    for (int j = 0; j <= 6; ++j)
      if (keccak_rc_bit(j + 7 * ir)) rc[ir] |= uint64_t{1} << ((1u << j) - 1);
  return rc;
}

constexpr std::array<unsigned, 25> make_rotations() {
  std::array<unsigned, 25> r{};
  int x = 1, y = 0;
  for (int t = 0; t < 24; ++t) {
    r[x + 5 * y] = unsigned(((t + 1) * (t + 2) / 2) % 64);
    int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return r;
}

// Destination of lane x + 5y under pi: position y + 5((2x + 3y) mod 5).
constexpr std::array<unsigned, 25> make_pi_targets() {
  std::array<unsigned, 25> p{};
  for (int x = 0; x < 5; ++x)
    for (int y = 0; y < 5; ++y)
      p[x + 5 * y] = unsigned(y + 5 * ((2 * x + 3 * y) % 5));
  return p;
}

constexpr auto kRoundConstants = make_round_constants();
constexpr auto kRotations = make_rotations();
constexpr auto kPiTargets = make_pi_targets();

static_assert(kRoundConstants[0] == 0x0000000000000001ull);
static_assert(kRoundConstants[23] == 0x8000000080008008ull);
static_assert(kRotations[1] == 1 && kRotations[24] == 14);

constexpr uint64_t rotl(uint64_t v, unsigned n) {
  return n == 0 ? v : (v << n) | (v >> (64 - n));
}

// Lane complementing: the lanes of this mask are kept inverted inside the
// permutation, which lets chi use AND/OR forms that need only 7 NOTs per
// round instead of 25. The mask is the same before and after each round.
constexpr uint32_t kComplemented = 0x0146219;

constexpr bool lane_comp(int i) { return (kComplemented >> i) & 1; }

constexpr bool column_comp(int x) {
  bool c = false;
  for (int y = 0; y < 5; ++y) c ^= lane_comp(x + 5 * y);
  return c;
}

// Whether D[x] of theta comes out inverted.
constexpr bool d_comp(int x) {
  return column_comp((x + 4) % 5) ^ column_comp((x + 1) % 5);
}

// Whether lane j after rho and pi is stored inverted.
constexpr std::array<bool, 25> make_b_comp() {
  std::array<bool, 25> b{};
  for (int i = 0; i < 25; ++i) b[kPiTargets[i]] = lane_comp(i) ^ d_comp(i % 5);
  return b;
}
constexpr auto kBComp = make_b_comp();

constexpr uint64_t mask_if(bool inverted) {
  return inverted ? ~uint64_t{0} : 0;
}

// Chi for output lane I: a = b0 ^ (~b1 & b2) on the true values, computed
// from stored (possibly inverted) values and stored inverted as the mask
// says; every constant below folds at compile time.
template <int I>
inline uint64_t chi_lane(const uint64_t *b) {
  constexpr int x = I % 5, row = I - x;
  constexpr int j1 = row + (x + 1) % 5, j2 = row + (x + 2) % 5;
  constexpr bool c1 = kBComp[j1], c2 = kBComp[j2];
  uint64_t t;
  bool t_inverted = false;
  if constexpr (c1 && !c2) {
    t = b[j1] & b[j2];
  } else if constexpr (!c1 && c2) {
    t = b[j1] | b[j2];  // ~(B1 | B2) is the true term
    t_inverted = true;
  } else if constexpr (!c1 && !c2) {
    t = ~b[j1] & b[j2];
  } else {
    t = b[j1] & ~b[j2];
  }
  return b[I] ^ t ^ mask_if(kBComp[I] ^ t_inverted ^ lane_comp(I));
}

template <int... I>
inline void chi_all(uint64_t *a, const uint64_t *b,
                    std::integer_sequence<int, I...>) {
  ((a[I] = chi_lane<I>(b)), ...);
}

inline void keccak_round(uint64_t *a, uint64_t round_constant) {
  uint64_t c[5], b[25];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x)
    c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) {
    const int x = i % 5;
    const uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
    b[kPiTargets[i]] = rotl(a[i] ^ d, kRotations[i]);
  }
  chi_all(a, b, std::make_integer_sequence<int, 25>());
  a[0] ^= round_constant;
}

}  // namespace

void keccak_f1600(uint64_t a[KECCAK_STATE_LANES]) {
  uint64_t s[KECCAK_STATE_LANES];
#pragma GCC unroll 25
  for (size_t i = 0; i < KECCAK_STATE_LANES; ++i)
    s[i] = a[i] ^ mask_if(lane_comp(int(i)));
  for (int ir = 0; ir < kRounds; ++ir) keccak_round(s, kRoundConstants[ir]);
#pragma GCC unroll 25
  for (size_t i = 0; i < KECCAK_STATE_LANES; ++i)
    a[i] = s[i] ^ mask_if(lane_comp(int(i)));
}
