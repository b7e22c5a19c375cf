// Test helper: the small text forms every generated directory document
// uses (ISO times, unpadded base64, upper-case hex, digests) and the line
// edits that turn a good document into a variant with one change. Links
// vek_test_dirdocs. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <string_view>

// "YYYY-MM-DD HH:MM:SS" in UTC.
std::string dirdocs_iso(time_t t);
// Base64 of RAW without "=" padding (27 characters for 20 bytes, 43 for 32).
std::string dirdocs_b64(std::string_view raw);
// Upper-case hexadecimal of RAW.
std::string dirdocs_hex(std::string_view raw);
// Raw SHA-1 (20 bytes) and SHA-256 (32 bytes) of TEXT.
std::string dirdocs_sha1(std::string_view text);
std::string dirdocs_sha256(std::string_view text);

// Deterministic bytes of a seed: the same seed gives the same stream on
// every platform (only the engine's raw output is used).
class dirdocs_rng {
 public:
  explicit dirdocs_rng(uint64_t seed) : gen_(seed) {}
  std::string bytes(size_t n);
  // A value in [0, n); n > 0.
  uint64_t below(uint64_t n) { return gen_() % n; }

 private:
  std::mt19937_64 gen_;
};

// Line edits on a document text. A line "matches" KEYWORD when its first
// word is KEYWORD. Each returns false, leaving TEXT alone, when no line
// matches.
//
// Replaces the first matching line (with its "\n") by LINES, which may be
// empty (the line is removed) or hold several whole lines.
bool dirdocs_replace_line(std::string *text, std::string_view keyword,
                          std::string_view lines);
// Inserts LINES (whole lines) before the first matching line.
bool dirdocs_insert_before(std::string *text, std::string_view keyword,
                           std::string_view lines);
// Inserts LINES (whole lines) after the first matching line.
bool dirdocs_insert_after(std::string *text, std::string_view keyword,
                          std::string_view lines);
