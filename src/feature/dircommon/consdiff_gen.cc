// The consensus diff generator. Router entries are synchronisation
// points: both documents are walked entry by entry, and only the stretches
// between common identities go through the quadratic marking.
#include "feature/dircommon/consdiff_gen.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>

#include "feature/dircommon/consdiff.h"
#include "feature/dircommon/consdiff_digests.h"
#include "feature/dircommon/consdiff_ed.h"
#include "lib/err/log_levels.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// The longest stretch between common router entries worth diffing.
constexpr size_t kMaxSliceLines = 10000;

// Value of base64 digit C, or -1.
constexpr int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

// Index of the first router entry after POS, or the end.
size_t next_router_line(consdiff_slice_t lines, size_t pos) {
  for (size_t i = pos + 1; i < lines.size(); ++i)
    if (consdiff_is_router_line(lines[i]))
      return i;
  return lines.size();
}

bool router_ids_sorted(consdiff_slice_t lines, const char *which) {
  std::string_view prev;
  bool have_prev = false;
  for (std::string_view line : lines) {
    if (!consdiff_is_router_line(line))
      continue;
    const std::string_view id = consdiff_router_id(line);
    if (have_prev && consdiff_router_id_cmp(prev, id) >= 0) {
      log_warn(LD_CONSDIFF,
               "Refusing to generate consensus diff because the %s "
               "consensus doesn't have its router entries sorted properly.",
               which);
      return false;
    }
    prev = id;
    have_prev = true;
  }
  return true;
}

// Moves both positions to the end of the next stretch: past the next
// router entry of each side, then on while their identities differ.
void next_common_entry(consdiff_slice_t base, size_t *b,
                       consdiff_slice_t target, size_t *t) {
  *b = next_router_line(base, *b);
  *t = next_router_line(target, *t);
  while (*b < base.size() && *t < target.size()) {
    const int cmp = consdiff_router_id_cmp(consdiff_router_id(base[*b]),
                                           consdiff_router_id(target[*t]));
    if (cmp == 0)
      return;
    if (cmp < 0)
      *b = next_router_line(base, *b);
    else
      *t = next_router_line(target, *t);
  }
  *b = base.size();
  *t = target.size();
}

// Marks the changed lines of the whole documents, stretch by stretch.
bool mark_all_changes(consdiff_slice_t base, consdiff_slice_t target,
                      std::vector<bool> *changed_base,
                      std::vector<bool> *changed_target) {
  size_t b = 0, t = 0;
  while (b < base.size() || t < target.size()) {
    size_t b_end = b, t_end = t;
    next_common_entry(base, &b_end, target, &t_end);
    if (b_end - b > kMaxSliceLines || t_end - t > kMaxSliceLines) {
      log_warn(LD_CONSDIFF,
               "Refusing to generate consensus diff because we found too "
               "few common router ids.");
      return false;
    }
    consdiff_mark_changes(base.subspan(b, b_end - b), b,
                          target.subspan(t, t_end - t), t, changed_base,
                          changed_target);
    b = b_end;
    t = t_end;
  }
  return true;
}

// The script under construction: views into the target and into the
// command texts it owns (a deque keeps their addresses).
struct ed_script_t {
  std::deque<std::string> commands;
  consdiff_lines_t lines;

  void add_command(std::string text) {
    commands.push_back(std::move(text));
    lines.push_back(commands.back());
  }
};

std::string format_line_range(const char *fmt_one, const char *fmt_two,
                              size_t first, size_t last) {
  char buf[64];
  if (first == last)
    snprintf(buf, sizeof(buf), fmt_one, first);
  else
    snprintf(buf, sizeof(buf), fmt_two, first, last);
  return buf;
}

// Emits one command for the marked base lines S+1..S+D and the marked
// target lines ADDED.
bool emit_change(size_t s, size_t d, consdiff_slice_t added,
                 ed_script_t *script) {
  if (added.empty()) {
    script->add_command(format_line_range("%zud", "%zu,%zud", s + 1, s + d));
    return true;
  }
  if (d == 0)
    script->add_command(format_line_range("%zua", "", s, s));
  else
    script->add_command(format_line_range("%zuc", "%zu,%zuc", s + 1, s + d));
  for (std::string_view line : added) {
    if (line == ".") {
      log_warn(LD_CONSDIFF,
               "Cannot generate consensus diff because one of the lines to "
               "be added is \".\".");
      return false;
    }
    script->lines.push_back(line);
  }
  script->lines.push_back(".");
  return true;
}

// Walks both documents from their ends and emits one command per run of
// marked lines, in descending order of position.
bool emit_commands(consdiff_slice_t base, const std::vector<bool> &cb,
                   consdiff_slice_t target, const std::vector<bool> &ct,
                   ed_script_t *script) {
  size_t b = base.size(), t = target.size();
  while (b > 0 || t > 0) {
    const bool marked_b = b > 0 && cb[b - 1];
    const bool marked_t = t > 0 && ct[t - 1];
    if (!marked_b && !marked_t) {
      b -= b > 0;
      t -= t > 0;
      continue;
    }
    const size_t b_end = b, t_end = t;
    while (b > 0 && cb[b - 1])
      --b;
    while (t > 0 && ct[t - 1])
      --t;
    if (!emit_change(b, b_end - b, target.subspan(t, t_end - t), script))
      return false;
  }
  return true;
}

// Index of the first "directory-signature " line, or the end.
size_t signatures_start(consdiff_slice_t lines) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with("directory-signature "))
      return i;
  return lines.size();
}

bool script_reproduces(consdiff_slice_t base, consdiff_slice_t script,
                       consdiff_slice_t target) {
  consdiff_lines_t result;
  if (!consdiff_apply_ed(base, script, &result)) {
    log_warn(LD_CONSDIFF | LD_BUG,
             "Refusing to generate consensus diff because the generated ed "
             "diff could not be tested to successfully generate the target "
             "consensus.");
    return false;
  }
  if (!std::equal(result.begin(), result.end(), target.begin(),
                  target.end())) {
    log_warn(LD_CONSDIFF | LD_BUG,
             "Refusing to generate consensus diff because the generated ed "
             "diff did not generate the target consensus successfully when "
             "tested.");
    return false;
  }
  return true;
}

// The script turning BASE into TARGET, checked by running it.
bool make_script(consdiff_slice_t base, consdiff_slice_t target,
                 ed_script_t *script) {
  // Signatures never carry over: drop them as a whole first.
  const size_t unsigned_len = signatures_start(base);
  const consdiff_slice_t body = base.first(unsigned_len);
  if (unsigned_len < base.size())
    script->add_command(std::to_string(unsigned_len + 1) + ",$d");
  if (!router_ids_sorted(body, "base") || !router_ids_sorted(target, "target"))
    return false;
  std::vector<bool> changed_base(body.size()), changed_target(target.size());
  if (!mark_all_changes(body, target, &changed_base, &changed_target))
    return false;
  if (!emit_commands(body, changed_base, target, changed_target, script))
    return false;
  return script_reproduces(base, script->lines, target);
}

}  // namespace

bool consdiff_is_router_line(std::string_view line) {
  return line.starts_with("r ");
}

std::string_view consdiff_router_id(std::string_view line) {
  line.remove_prefix(2);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos)
    return {};
  line.remove_prefix(space + 1);
  size_t len = 0;
  while (len < line.size() && base64_digit(line[len]) >= 0)
    ++len;
  return line.substr(0, len);
}

int consdiff_router_id_cmp(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int diff = base64_digit(a[i]) - base64_digit(b[i]);
    if (diff)
      return diff;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size();
}

char *consensus_diff_generate(const char *base, size_t base_len,
                              const char *target, size_t target_len) {
  consdiff_digest_t base_digest, target_digest;
  if (BUG(consdiff_base_digest(&base_digest, base, base_len) < 0 ||
          consdiff_text_digest(&target_digest, target, target_len) < 0))
    return nullptr;
  consdiff_lines_t base_lines, target_lines;
  if (!consdiff_split_lines({base, base_len}, &base_lines) ||
      !consdiff_split_lines({target, target_len}, &target_lines))
    return nullptr;
  ed_script_t script;
  if (!make_script(base_lines, target_lines, &script))
    return nullptr;
  const std::string hash_line =
      consdiff_hash_line(base_digest, target_digest);
  consdiff_lines_t out;
  out.reserve(script.lines.size() + 2);
  out.push_back(CONSDIFF_VERSION_LINE);
  out.push_back(hash_line);
  out.insert(out.end(), script.lines.begin(), script.lines.end());
  return consdiff_join_lines(out, nullptr);
}
