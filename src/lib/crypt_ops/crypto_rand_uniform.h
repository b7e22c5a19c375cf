// Rejection sampling shared by the strong and the fast generators; private
// to this module.
#pragma once

#include <limits>

// A value in [0, LIMIT) from DRAW, a callable returning uniform T words:
// words at or above the largest multiple of LIMIT are drawn again, so every
// residue is equally likely. LIMIT must be > 0.
template <typename T, typename Draw>
inline T rand_uniform_below(T limit, Draw &&draw) {
  constexpr T kMax = std::numeric_limits<T>::max();
  const T cutoff = kMax - (kMax % limit);
  T v;
  do {
    v = draw();
  } while (v >= cutoff);
  return v % limit;
}
