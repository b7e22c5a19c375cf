// The header of a consensus diff: its version line and the digests that
// name the base and target documents. Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view CONSDIFF_VERSION_LINE =
    "network-status-diff-version 1";

using consdiff_digest_t = std::array<uint8_t, 32>;
// 64 upper-case hex digits and a NUL.
using consdiff_hex_t = std::array<char, 65>;

// SHA3-256 of the signed part of the consensus TEXT (the whole text when
// it has none), so that signatures do not change it. 0 or -1.
int consdiff_base_digest(consdiff_digest_t *out, const char *text,
                         size_t len);
// SHA3-256 of the whole TEXT. 0 or -1.
int consdiff_text_digest(consdiff_digest_t *out, const char *text,
                         size_t len);

consdiff_hex_t consdiff_digest_hex(const consdiff_digest_t &digest);
// "hash" BASE TARGET, with upper-case hex digests.
std::string consdiff_hash_line(const consdiff_digest_t &base,
                               const consdiff_digest_t &target);
