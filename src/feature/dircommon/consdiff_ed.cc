/*
 * Rebuilds a target document by running ed commands from the bottom of the base upwards. Each
 * command line is parsed into a range and a letter, the untouched base lines below it are copied,
 * then its inserted lines are added. Working upwards keeps each line number valid as a number in
 * the original base. The result holds views, so the texts behind both inputs must outlive it.
 */
#include "feature/dircommon/consdiff_ed.h"

#include <algorithm>
#include <cstdint>

#include "lib/err/log_levels.h"
#include "lib/log/log.h"

namespace {

constexpr int64_t kMaxLineNumber = 2147483647;

// One parsed command line. Line numbers are 1-based; 0 names the point
// before the first line (only "a" may use it).
struct ed_command_t {
  int64_t start = 0, end = 0;
  bool is_range = false;
  bool to_end = false;  // the range ended in "$"
  char letter = 0;
};

bool take_number(std::string_view *in, int64_t *out) {
  if (in->empty() || !(in->front() >= '0' && in->front() <= '9'))
    return false;
  int64_t value = 0;
  while (!in->empty() && in->front() >= '0' && in->front() <= '9') {
    value = value * 10 + (in->front() - '0');
    // Checked after each digit, so the value stays far below the int64_t limit however many digits
    // follow.
    if (value > kMaxLineNumber)
      return false;
    in->remove_prefix(1);
  }
  *out = value;
  return true;
}

void ed_refuse(const char *why) {
  log_warn(LD_CONSDIFF, "Could not apply consensus diff because %s", why);
}

// Reads the range: a line number, optionally "," and a number or "$".
bool parse_range(std::string_view *in, int64_t n_base, ed_command_t *cmd) {
  if (!take_number(in, &cmd->start)) {
    ed_refuse("an ed command was missing a line number.");
    return false;
  }
  cmd->end = cmd->start;
  if (in->empty() || in->front() != ',')
    return true;
  in->remove_prefix(1);
  cmd->is_range = true;
  if (!in->empty() && in->front() == '$') {
    in->remove_prefix(1);
    cmd->to_end = true;
    cmd->end = n_base;
  } else if (!take_number(in, &cmd->end)) {
    ed_refuse("an ed command was missing a range end line number.");
    return false;
  }
  // A written range must cover at least two lines: "5,6d" passes, "5,5d" is refused.
  if (cmd->end <= cmd->start) {
    ed_refuse("an invalid range was found in an ed command.");
    return false;
  }
  return true;
}

// Reads the command letter that must close the line.
bool parse_letter(std::string_view rest, ed_command_t *cmd) {
  if (rest.empty()) {
    ed_refuse("a line with no ed command was found");
    return false;
  }
  if (rest.size() > 1) {
    ed_refuse("an ed command longer than one char was found.");
    return false;
  }
  cmd->letter = rest.front();
  if (cmd->letter != 'a' && cmd->letter != 'c' && cmd->letter != 'd') {
    ed_refuse("an unrecognised ed command was found.");
    return false;
  }
  if (cmd->to_end && cmd->letter != 'd') {
    ed_refuse("it wanted to use $ with a command other than delete");
    return false;
  }
  if (cmd->is_range && cmd->letter == 'a') {
    ed_refuse("it wanted to add lines after a range.");
    return false;
  }
  // Lines are counted from 1: a change or deletion of line 0 names
  // nothing.
  if (cmd->letter != 'a' && cmd->start == 0) {
    ed_refuse("an invalid range was found in an ed command.");
    return false;
  }
  return true;
}

bool parse_command(std::string_view line, int64_t n_base, int64_t unconsumed,
                   ed_command_t *cmd) {
  if (line.size() > CONSDIFF_MAX_COMMAND_LEN) {
    ed_refuse("an ed command was far too long");
    return false;
  }
  if (!parse_range(&line, n_base, cmd))
    return false;
  if (cmd->end > unconsumed) {
    ed_refuse("its commands are not properly sorted in reverse order.");
    return false;
  }
  return parse_letter(line, cmd);
}

// The lines to insert after command line *POS, up to the closing ".";
// *POS moves past it.
bool take_insertion(consdiff_slice_t commands, size_t *pos,
                    consdiff_slice_t *lines) {
  const size_t first = *pos + 1;
  size_t dot = first;
  while (dot < commands.size() && commands[dot] != ".")
    ++dot;
  if (dot == commands.size()) {
    ed_refuse("it has lines to be inserted that don't end with a \".\".");
    return false;
  }
  if (dot == first) {
    ed_refuse("it has an ed command that tries to insert zero lines.");
    return false;
  }
  *lines = commands.subspan(first, dot - first);
  *pos = dot;
  // The position now rests on the closing "."; the loop increment in consdiff_apply_ed steps over
  // it to the next command.
  return true;
}

}  // namespace

bool consdiff_apply_ed(consdiff_slice_t base, consdiff_slice_t commands,
                       consdiff_lines_t *out) {
  const auto n_base = int64_t(base.size());
  int64_t unconsumed = n_base;  // base lines not yet passed, from the top
  // Collected last line first, because the commands run from the end of the base to its start.
  consdiff_lines_t reversed;
  reversed.reserve(base.size());
  for (size_t pos = 0; pos < commands.size(); ++pos) {
    ed_command_t cmd;
    if (!parse_command(commands[pos], n_base, unconsumed, &cmd))
      return false;
    for (int64_t k = unconsumed; k > cmd.end; --k)
      reversed.push_back(base[size_t(k - 1)]);
    unconsumed = cmd.letter == 'a' ? cmd.end : cmd.start - 1;
    if (cmd.letter == 'd')
      continue;
    consdiff_slice_t added;
    if (!take_insertion(commands, &pos, &added))
      return false;
    // Added in reverse too, so that the final turn restores their order.
    reversed.insert(reversed.end(), added.rbegin(), added.rend());
  }
  for (int64_t k = unconsumed; k > 0; --k)
    reversed.push_back(base[size_t(k - 1)]);
  // Written only on success; a refused diff leaves the caller's lines as they were.
  out->assign(reversed.rbegin(), reversed.rend());
  return true;
}
