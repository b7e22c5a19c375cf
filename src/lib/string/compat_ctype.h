// Character classes and case maps of plain ASCII, fixed at compile time so
// that no parser or formatter depends on the process locale. Bytes 128..255
// belong to no class. Constant tables; any thread.
#pragma once

#include <array>
#include <cstdint>

// A class is a 256-bit set: bit (c % 32) of word (c / 32) is set when byte c
// belongs to it.
using vek_ctype_set_t = std::array<uint32_t, 8>;
// A byte-to-byte map.
using vek_ctype_map_t = std::array<char, 256>;

namespace vek_ctype_detail {

template <class Pred>
constexpr vek_ctype_set_t make_set(Pred member) {
  vek_ctype_set_t set{};
  for (int c = 0; c < 128; ++c) {
    if (member(c))
      set[c / 32] |= uint32_t{1} << (c % 32);
  }
  return set;
}

constexpr bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

template <int From, int To>
constexpr vek_ctype_map_t make_case_map() {
  vek_ctype_map_t map{};
  for (int c = 0; c < 256; ++c) {
    bool in_range = c >= From && c < From + 26;
    map[c] = static_cast<char>(in_range ? c - From + To : c);
  }
  return map;
}

}  // namespace vek_ctype_detail

inline constexpr vek_ctype_set_t VEK_ISALPHA_TABLE =
    vek_ctype_detail::make_set([](int c) {
      return vek_ctype_detail::is_upper(c) || vek_ctype_detail::is_lower(c);
    });
inline constexpr vek_ctype_set_t VEK_ISALNUM_TABLE =
    vek_ctype_detail::make_set([](int c) {
      return vek_ctype_detail::is_upper(c) || vek_ctype_detail::is_lower(c) ||
             vek_ctype_detail::is_digit(c);
    });
inline constexpr vek_ctype_set_t VEK_ISDIGIT_TABLE =
    vek_ctype_detail::make_set(vek_ctype_detail::is_digit);
inline constexpr vek_ctype_set_t VEK_ISXDIGIT_TABLE =
    vek_ctype_detail::make_set([](int c) {
      return vek_ctype_detail::is_digit(c) || (c >= 'a' && c <= 'f') ||
             (c >= 'A' && c <= 'F');
    });
inline constexpr vek_ctype_set_t VEK_ISLOWER_TABLE =
    vek_ctype_detail::make_set(vek_ctype_detail::is_lower);
inline constexpr vek_ctype_set_t VEK_ISUPPER_TABLE =
    vek_ctype_detail::make_set(vek_ctype_detail::is_upper);
inline constexpr vek_ctype_set_t VEK_ISPRINT_TABLE =
    vek_ctype_detail::make_set([](int c) { return c >= 32 && c <= 126; });
inline constexpr vek_ctype_set_t VEK_ISSPACE_TABLE =
    vek_ctype_detail::make_set(
        [](int c) { return (c >= 9 && c <= 13) || c == ' '; });

inline constexpr vek_ctype_map_t VEK_TOLOWER_TABLE =
    vek_ctype_detail::make_case_map<'A', 'a'>();
inline constexpr vek_ctype_map_t VEK_TOUPPER_TABLE =
    vek_ctype_detail::make_case_map<'a', 'A'>();

// True when byte C belongs to SET.
constexpr bool vek_ctype_has(const vek_ctype_set_t &set, char c) {
  auto b = static_cast<uint8_t>(c);
  return (set[b / 32] >> (b % 32)) & 1;
}

constexpr bool vek_isalpha(char c) { return vek_ctype_has(VEK_ISALPHA_TABLE, c); }
constexpr bool vek_isalnum(char c) { return vek_ctype_has(VEK_ISALNUM_TABLE, c); }
constexpr bool vek_isdigit(char c) { return vek_ctype_has(VEK_ISDIGIT_TABLE, c); }
constexpr bool vek_isxdigit(char c) {
  return vek_ctype_has(VEK_ISXDIGIT_TABLE, c);
}
constexpr bool vek_islower(char c) { return vek_ctype_has(VEK_ISLOWER_TABLE, c); }
constexpr bool vek_isupper(char c) { return vek_ctype_has(VEK_ISUPPER_TABLE, c); }
constexpr bool vek_isprint(char c) { return vek_ctype_has(VEK_ISPRINT_TABLE, c); }
constexpr bool vek_isspace(char c) { return vek_ctype_has(VEK_ISSPACE_TABLE, c); }

// The value of a hexadecimal digit (either case), or -1.
constexpr int vek_hex_digit_value(char c) {
  if (vek_isdigit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

constexpr char vek_tolower(char c) {
  return VEK_TOLOWER_TABLE[static_cast<uint8_t>(c)];
}
constexpr char vek_toupper(char c) {
  return VEK_TOUPPER_TABLE[static_cast<uint8_t>(c)];
}
