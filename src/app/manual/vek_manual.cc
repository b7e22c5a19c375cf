// vek-manual LINES OUT: writes the manual page OUT (man macros) from the
// options as the daemon registers them (every settable option with its
// type, default and flags, the obsolete ones by name), the command-line
// flags of its command-line table, and LINES, which gives each option and
// flag its one line. The build runs it; it fails, naming them, when an
// option or flag has no line, or a line names none.
//
// LINES: "#" starts a comment line; every other line is a name, white
// space and the text. A flag's name begins with "-"; its argument, when it
// takes one, follows the name as "<WORD>" (required) or "[WORD]"
// (optional), as the command-line table says it must.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config_cmdline.h"
#include "app/config/install_paths.h"
#include "app/config/or_options_fmt.h"
#include "app/main/subsystem_list.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/confmgt/confmgt.h"
#include "lib/confmgt/type_defs.h"
#include "lib/confmgt/var_type_def_st.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/subsysmgr/subsysmgr.h"
#include "lib/version/vek_version.h"

namespace {

// One line of LINES: the argument synopsis (flags only) and the text.
struct described {
  std::string argument;  // "<WORD>", "[WORD]" or empty
  std::string text;
  bool used = false;
};

// One settable option as the manual shows it.
struct option_row {
  std::string name, type, default_text;
  bool has_default = false, fixed = false, unsaved = false;
};

// Text for the man macros: backslashes and minus signs escaped, a
// leading dot or quote kept from reading as a request.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\''))
    out.insert(0, "\\&");
  return out;
}

bool read_lines(const char *path, std::map<std::string, described> *lines) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "vek-manual: cannot read " << path << "\n";
    return false;
  }
  std::string line;
  int n = 0;
  bool ok = true;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream words(line);
    std::string name, argument;
    words >> name;
    words >> std::ws;
    if (name[0] == '-' && (words.peek() == '<' || words.peek() == '['))
      words >> argument;
    std::string text;
    std::getline(words >> std::ws, text);
    if (text.empty() || lines->count(name)) {
      std::cerr << path << ":" << n << ": " << name
                << (text.empty() ? " has no text\n" : " is given twice\n");
      ok = false;
      continue;
    }
    (*lines)[name] = {argument, text};
  }
  return ok;
}

// The display name of VAR's type.
std::string type_name(const config_var_t *var) {
  const var_type_def_t *def = var->member.type_def
                                  ? var->member.type_def
                                  : lookup_type_def(var->member.type);
  // An option sharing a list with others is written like any line list.
  if (var->member.type == CONFIG_TYPE_LINELIST_S)
    return "LineList";
  return def ? def->name : "?";
}

void list_options(std::vector<option_row> *live,
                  std::vector<std::string> *obsolete) {
  smartlist_t *vars = config_mgr_list_vars(get_options_mgr());
  for (const auto *var : smartlist_items<const config_var_t>(vars)) {
    if (var->member.type == CONFIG_TYPE_OBSOLETE) {
      obsolete->push_back(var->member.name);
      continue;
    }
    if (!config_var_is_settable(var))
      continue;
    option_row row;
    row.name = var->member.name;
    row.type = type_name(var);
    row.has_default = var->initvalue != nullptr;
    row.default_text = var->initvalue ? var->initvalue : "";
    row.fixed = var->flags & CFLG_IMMUTABLE;
    row.unsaved = var->flags & CFLG_NODUMP;
    live->push_back(row);
  }
  smartlist_free(vars);
}

// The argument synopsis the command-line table requires of ROW.
bool argument_matches(const cmdline_option_t &row, const std::string &arg) {
  switch (row.takes_argument) {
    case ARGUMENT_NONE:
      return arg.empty();
    case ARGUMENT_NECESSARY:
      return arg.size() > 2 && arg.front() == '<' && arg.back() == '>';
    case ARGUMENT_OPTIONAL:
      return arg.size() > 2 && arg.front() == '[' && arg.back() == ']';
  }
  return false;
}

void write_header(std::ostream &out) {
  out << ".TH VEK 1 \"\" \"vek " << roff(get_version()) << "\" \"vek\"\n"
      << ".\\\" Written by vek-manual from the daemon's option table.\n"
      << ".nh\n.ad l\n"
      << ".SH NAME\nvek \\- the daemon of an onion\\-routing anonymity "
         "network\n"
      << ".SH SYNOPSIS\n.B vek\n[\\fB\\-f\\fR \\fIFILE\\fR] "
         "[\\fIFLAG\\fR...] [\\fB\\-\\-\\fIOption\\fR \\fIvalue\\fR...]\n"
      << ".SH DESCRIPTION\n"
      << "One program plays client, relay, bridge, directory cache, "
         "directory authority and onion service, with a control port and a "
         "metrics port, as its configuration chooses.\n.PP\n"
      << "The configuration comes from the defaults file, then the "
         "configuration file, then the command line, each overriding the "
         "one before. In a file every line is \\fIOption value\\fR; on the "
         "command line the same option is \\fB\\-\\-\\fIOption value\\fR "
         "(\\fB\\-\\-+\\fIOption\\fR adds to a list given in a file, "
         "\\fB\\-\\-/\\fIOption\\fR clears it). Option names are not case "
         "sensitive. Options that take lists may be given several times.\n"
      << ".PP\nA one\\-shot flag (such as \\fB\\-\\-hash\\-password\\fR) "
         "prints its answer on standard output and its log lines on "
         "standard error, then exits.\n";
}

void write_flags(std::ostream &out,
                 std::map<std::string, described> *lines, bool *ok) {
  out << ".SH FLAGS\n";
  for (const cmdline_option_t &row : cmdline_only_options()) {
    auto it = lines->find(row.name);
    if (it == lines->end()) {
      std::cerr << "vek-manual: no line for the flag " << row.name << "\n";
      *ok = false;
      continue;
    }
    it->second.used = true;
    if (!argument_matches(row, it->second.argument)) {
      std::cerr << "vek-manual: the argument of " << row.name
                << " is not as the command line takes it\n";
      *ok = false;
    }
    const std::string &arg = it->second.argument;
    out << ".TP\n\\fB" << roff(row.name) << "\\fR";
    if (row.short_name)
      out << ", \\fB" << roff(row.short_name) << "\\fR";
    if (!arg.empty())
      out << " \\fI" << roff(arg) << "\\fR";
    out << "\n" << roff(it->second.text) << "\n";
  }
}

void write_option(std::ostream &out, const option_row &row,
                  const described &line) {
  out << ".TP\n\\fB" << roff(row.name) << "\\fR \\fI" << roff(row.type)
      << "\\fR";
  if (row.has_default) {
    out << " (default: "
        << (row.default_text.empty() ? "empty" : roff(row.default_text))
        << ")";
  }
  if (row.fixed)
    out << " [fixed while running]";
  if (row.unsaved)
    out << " [never saved]";
  out << "\n" << roff(line.text) << "\n";
}

void write_options(std::ostream &out, std::vector<option_row> rows,
                   std::map<std::string, described> *lines, bool *ok) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
    return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
  });
  for (const bool internal : {false, true}) {
    out << (internal ? ".SH INTERNAL OPTIONS\nFor controllers and tests; "
                       "their names begin with two underscores.\n"
                     : ".SH OPTIONS\n");
    for (const option_row &row : rows) {
      if (row.name.starts_with("__") != internal)
        continue;
      auto it = lines->find(row.name);
      if (it == lines->end()) {
        std::cerr << "vek-manual: no line for the option " << row.name
                  << "\n";
        *ok = false;
        continue;
      }
      it->second.used = true;
      write_option(out, row, it->second);
    }
  }
}

void write_footer(std::ostream &out, const std::vector<std::string> &obsolete) {
  out << ".SH OBSOLETE OPTIONS\nAccepted with a warning, and ignored:\n";
  for (size_t i = 0; i < obsolete.size(); ++i)
    out << roff(obsolete[i]) << (i + 1 < obsolete.size() ? ",\n" : ".\n");
  out << ".SH FILES\n.TP\n" << roff(DEFAULT_VEKRC)
      << "\nThe configuration file when the command line names none; when "
         "it does not exist, \\fB~/.vekrc\\fR is read if there is one.\n"
         ".TP\n"
      << roff(DEFAULT_VEKRC_DEFAULTS) << "\nThe defaults file.\n.TP\n"
      << roff(DEFAULT_VEKRC) << ".sample\n"
      << "A small client configuration to start from.\n";
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::cerr << "usage: vek-manual LINES OUT\n";
    return 2;
  }
  std::map<std::string, described> lines;
  bool ok = read_lines(argv[1], &lines);
  // The option manager's maps are keyed with the process's hash key.
  crypto_early_init();
  subsystems_set_table(vek_subsystems, n_vek_subsystems);
  std::vector<option_row> live;
  std::vector<std::string> obsolete;
  list_options(&live, &obsolete);
  std::ostringstream page;
  write_header(page);
  write_flags(page, &lines, &ok);
  write_options(page, live, &lines, &ok);
  write_footer(page, obsolete);
  options_mgr_free();
  for (const auto &[name, line] : lines) {
    if (!line.used) {
      std::cerr << "vek-manual: " << name << " is no option or flag\n";
      ok = false;
    }
  }
  if (!ok)
    return 1;
  std::ofstream out(argv[2]);
  out << page.str();
  out.close();
  if (!out) {
    std::cerr << "vek-manual: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
