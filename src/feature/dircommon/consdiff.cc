// Applying a consensus diff: size limits, the header, the commands, and
// the digest of the result.
#include "feature/dircommon/consdiff.h"

#include <algorithm>
#include <cstring>

#include "feature/dircommon/consdiff_digests.h"
#include "feature/dircommon/consdiff_ed.h"
#include "lib/encoding/binascii.h"
#include "lib/err/log_levels.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// A downloaded diff this large and at least twice the base's size is
// refused unread.
constexpr size_t kStrictMaxDiffBytes = 65536;

bool decode_digest(std::string_view hex, consdiff_digest_t *out) {
  return base16_decode(out->data(), out->size(), hex.data(), hex.size()) ==
         int(out->size());
}

// Reads the two header lines into the named digests. False after a log
// line.
bool parse_header(consdiff_slice_t diff, consdiff_digest_t *base,
                  consdiff_digest_t *target) {
  if (diff.size() < 2) {
    log_info(LD_CONSDIFF, "The provided consensus diff is too short.");
    return false;
  }
  if (diff[0] != CONSDIFF_VERSION_LINE) {
    log_warn(LD_CONSDIFF, "The provided consensus diff format is not known.");
    return false;
  }
  std::string_view parts[4];
  size_t n_parts = 0;
  std::string_view rest = diff[1];
  while (n_parts < 3) {
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos)
      break;
    parts[n_parts++] = rest.substr(0, space);
    rest.remove_prefix(space + 1);
  }
  parts[n_parts++] = rest;
  if (n_parts != 3 || parts[0] != "hash") {
    log_info(LD_CONSDIFF, "The provided consensus diff does not include the "
                          "necessary digests.");
    return false;
  }
  if (parts[1].size() != 64 || parts[2].size() != 64) {
    log_info(LD_CONSDIFF, "The provided consensus diff includes "
                          "base16-encoded digests of incorrect size.");
    return false;
  }
  if (!decode_digest(parts[1], base) || !decode_digest(parts[2], target)) {
    log_info(LD_CONSDIFF,
             "The provided consensus diff includes malformed digests.");
    return false;
  }
  return true;
}

void log_digest_mismatch(const char *which, const consdiff_digest_t &computed,
                         const consdiff_digest_t &in_header) {
  log_warn(LD_CONSDIFF,
           "Refusing to apply consensus diff because the %s consensus "
           "doesn't match the digest as found in the consensus diff header.",
           which);
  log_warn(LD_CONSDIFF, "Expected: %s; found: %s",
           consdiff_digest_hex(computed).data(),
           consdiff_digest_hex(in_header).data());
}

// Splits base and diff; strict mode bounds the diff's lines by the base's.
bool split_inputs(std::string_view base, std::string_view diff, bool strict,
                  consdiff_lines_t *base_lines, consdiff_lines_t *diff_lines) {
  if (!consdiff_split_lines(base, base_lines))
    return false;
  const size_t max_lines =
      strict ? std::max<size_t>(1024, 3 * base_lines->size()) - 1 : SIZE_MAX;
  const bool split =
      consdiff_split_lines(diff, diff_lines, strict ? max_lines + 1 : SIZE_MAX);
  if (diff_lines->size() > max_lines) {
    log_warn(LD_CONSDIFF, "Too many lines when splitting consensus or diff");
    return false;
  }
  return split;
}

}  // namespace

char *consensus_diff_apply(const char *base, size_t base_len,
                           const char *diff, size_t diff_len, int strict) {
  if (strict && diff_len >= kStrictMaxDiffBytes && diff_len / 2 >= base_len) {
    log_warn(LD_CONSDIFF,
             "Consensus diff has too many bytes; rejecting as possible DOS");
    return nullptr;
  }
  consdiff_digest_t base_digest;
  if (BUG(consdiff_base_digest(&base_digest, base, base_len) < 0))
    return nullptr;
  consdiff_lines_t base_lines, diff_lines;
  if (!split_inputs({base, base_len}, {diff, diff_len}, strict, &base_lines,
                    &diff_lines))
    return nullptr;
  consdiff_digest_t want_base, want_target;
  if (!parse_header(diff_lines, &want_base, &want_target))
    return nullptr;
  if (base_digest != want_base) {
    log_digest_mismatch("base", base_digest, want_base);
    return nullptr;
  }
  consdiff_lines_t result;
  if (!consdiff_apply_ed(base_lines,
                         consdiff_slice_t(diff_lines).subspan(2), &result))
    return nullptr;
  size_t out_len = 0;
  char *out = consdiff_join_lines(result, &out_len);
  consdiff_digest_t got;
  if (consdiff_text_digest(&got, out, out_len) < 0) {
    log_warn(LD_CONSDIFF, "Could not compute digests of the consensus "
                          "resulting from applying a consensus diff.");
    vek_free_(out);
    return nullptr;
  }
  if (got != want_target) {
    log_digest_mismatch("resulting", got, want_target);
    vek_free_(out);
    return nullptr;
  }
  return out;
}

int looks_like_a_consensus_diff(const char *text, size_t len) {
  return len >= CONSDIFF_VERSION_LINE.size() &&
         !memcmp(text, CONSDIFF_VERSION_LINE.data(),
                 CONSDIFF_VERSION_LINE.size());
}
