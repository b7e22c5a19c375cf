// The fixed byte strings that the ntor and ntor v3 circuit handshakes mix
// into their hashes, and the verification string of circuit extension.
// Both ends must use exactly these bytes; their lengths are part of the
// handshake layouts and are checked below. Labels are raw bytes without a
// terminating NUL. Constants only; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace onion_label_detail {
// The bytes of A followed by those of B, without either NUL.
template <size_t A, size_t B>
constexpr std::array<uint8_t, A + B - 2> cat(const char (&a)[A],
                                             const char (&b)[B]) {
  std::array<uint8_t, A + B - 2> out{};
  for (size_t i = 0; i + 1 < A; ++i) out[i] = uint8_t(a[i]);
  for (size_t i = 0; i + 1 < B; ++i) out[A - 1 + i] = uint8_t(b[i]);
  return out;
}
inline constexpr char kNtorProtoid[] = "vek-ntor-x25519-sha256-1";
inline constexpr char kNtor3Protoid[] = "vek-ntor3-curve25519-sha3-1";
}  // namespace onion_label_detail

// ntor.
inline constexpr auto NTOR_PROTOID =
    onion_label_detail::cat(onion_label_detail::kNtorProtoid, "");
inline constexpr auto NTOR_T_MAC =
    onion_label_detail::cat(onion_label_detail::kNtorProtoid, ":mac");
inline constexpr auto NTOR_T_KEY =
    onion_label_detail::cat(onion_label_detail::kNtorProtoid, ":key_extract");
inline constexpr auto NTOR_T_VERIFY =
    onion_label_detail::cat(onion_label_detail::kNtorProtoid, ":verify");
inline constexpr auto NTOR_M_EXPAND =
    onion_label_detail::cat(onion_label_detail::kNtorProtoid, ":key_expand");
// The server's role string, shared by both handshakes.
inline constexpr auto NTOR_SERVER = onion_label_detail::cat("Server", "");

static_assert(NTOR_PROTOID.size() == 24);
static_assert(NTOR_T_MAC.size() == 28);
static_assert(NTOR_T_KEY.size() == 36);
static_assert(NTOR_T_VERIFY.size() == 31);
static_assert(NTOR_M_EXPAND.size() == 35);
static_assert(NTOR_SERVER.size() == 6);

// ntor v3.
inline constexpr auto NTOR3_PROTOID =
    onion_label_detail::cat(onion_label_detail::kNtor3Protoid, "");
inline constexpr auto NTOR3_T_MSGKDF =
    onion_label_detail::cat(onion_label_detail::kNtor3Protoid, ":kdf_phase1");
inline constexpr auto NTOR3_T_MSGMAC =
    onion_label_detail::cat(onion_label_detail::kNtor3Protoid, ":msg_mac");
inline constexpr auto NTOR3_T_KEY_SEED =
    onion_label_detail::cat(onion_label_detail::kNtor3Protoid, ":key_seed");
inline constexpr auto NTOR3_T_VERIFY =
    onion_label_detail::cat(onion_label_detail::kNtor3Protoid, ":verify");
inline constexpr auto NTOR3_T_FINAL =
    onion_label_detail::cat(onion_label_detail::kNtor3Protoid, ":kdf_final");
inline constexpr auto NTOR3_T_AUTH =
    onion_label_detail::cat(onion_label_detail::kNtor3Protoid, ":auth_final");

static_assert(NTOR3_PROTOID.size() == 27);
static_assert(NTOR3_T_MSGKDF.size() == 38);
static_assert(NTOR3_T_MSGMAC.size() == 35);
static_assert(NTOR3_T_KEY_SEED.size() == 36);
static_assert(NTOR3_T_VERIFY.size() == 34);
static_assert(NTOR3_T_FINAL.size() == 37);
static_assert(NTOR3_T_AUTH.size() == 38);

// The verification string every ntor v3 handshake of circuit extension
// binds into its derivations.
inline constexpr auto NTOR3_CIRC_VERIFICATION =
    onion_label_detail::cat("vek-circ-ext-1", "");
static_assert(NTOR3_CIRC_VERIFICATION.size() == 14);

// The onion-service handshake between a client and a service, and the
// prefix of the signature over ESTABLISH_INTRO.
namespace onion_label_detail {
inline constexpr char kHsNtorProtoid[] = "vek-hs-ntor-curve25519-sha3-256-1";
}  // namespace onion_label_detail

inline constexpr auto HS_NTOR_PROTOID =
    onion_label_detail::cat(onion_label_detail::kHsNtorProtoid, "");
inline constexpr auto HS_NTOR_KEY_EXTRACT_LABEL =
    onion_label_detail::cat(onion_label_detail::kHsNtorProtoid,
                            ":hs_key_extract");
inline constexpr auto HS_NTOR_VERIFY_LABEL =
    onion_label_detail::cat(onion_label_detail::kHsNtorProtoid, ":hs_verify");
inline constexpr auto HS_NTOR_MAC_LABEL =
    onion_label_detail::cat(onion_label_detail::kHsNtorProtoid, ":hs_mac");
inline constexpr auto HS_NTOR_KEY_EXPAND_LABEL =
    onion_label_detail::cat(onion_label_detail::kHsNtorProtoid,
                            ":hs_key_expand");
inline constexpr auto HS_NTOR_SERVER_LABEL = NTOR_SERVER;
inline constexpr auto ESTABLISH_INTRO_SIG_PREFIX =
    onion_label_detail::cat("vek establish-intro cell v1", "");

static_assert(HS_NTOR_PROTOID.size() == 33);
static_assert(HS_NTOR_KEY_EXTRACT_LABEL.size() == 48);
static_assert(HS_NTOR_VERIFY_LABEL.size() == 43);
static_assert(HS_NTOR_MAC_LABEL.size() == 40);
static_assert(HS_NTOR_KEY_EXPAND_LABEL.size() == 47);
static_assert(HS_NTOR_SERVER_LABEL.size() == 6);
static_assert(ESTABLISH_INTRO_SIG_PREFIX.size() == 27);
