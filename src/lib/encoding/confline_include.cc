// "%include": pulling configuration files, directories and glob patterns
// into a config_line_t list.
#include <errno.h>

#include <string>
#include <vector>

#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/confline_internal.h"
#include "lib/fs/dir.h"
#include "lib/fs/files.h"
#include "lib/fs/path.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

std::vector<std::string> take_sorted_strings(smartlist_t *&sl) {
  smartlist_sort_strings(sl);
  std::vector<std::string> out;
  for (const char *s : smartlist_items<char>(sl))
    out.emplace_back(s);
  smartlist_free_all(sl);
  return out;
}

void note_opened(smartlist_t *opened, const std::string &path) {
  if (opened)
    smartlist_add_strdup(opened, path.c_str());
}

// The paths the include value stands for, in byte order for a pattern.
// False when the pattern cannot be expanded.
bool expand_include_value(const char *value, smartlist_t *opened,
                          std::vector<std::string> *out) {
  if (!has_glob(value)) {
    out->emplace_back(value);
    return true;
  }
  smartlist_t *matches = vek_glob(value);
  if (!matches) {
    if (errno == EPERM)
      log_err(LD_CONFIG,
              "Sandbox is active, but the configuration pattern \"%s\" "
              "listed with %%include would access files or folders not "
              "allowed by it. Cannot proceed.",
              value);
    return false;
  }
  if (opened) {
    smartlist_t *dirs = get_glob_opened_files(value);
    if (!dirs) {
      smartlist_free_all(matches);
      return false;
    }
    smartlist_add_all(opened, dirs);
    smartlist_free(dirs);
  }
  *out = take_sorted_strings(matches);
  return true;
}

// Adds the non-hidden, non-empty regular files of dir to files, in byte
// order; everything else inside is skipped. False when dir can't be listed.
bool add_directory_files(const std::string &dir, smartlist_t *opened,
                         std::vector<std::string> *files) {
  smartlist_t *entries = vek_listdir(dir.c_str());
  if (!entries)
    return false;
  for (const std::string &name : take_sorted_strings(entries)) {
    if (name[0] == '.')
      continue;
    std::string path = dir + "/" + name;
    note_opened(opened, path);
    if (file_status(path.c_str()) == FILE_STATUS_FILE)
      files->push_back(path);
  }
  return true;
}

// The files to read, in order, for the include value. False on failure.
bool collect_include_files(const char *value, smartlist_t *opened,
                           std::vector<std::string> *files) {
  std::vector<std::string> candidates;
  if (!expand_include_value(value, opened, &candidates))
    return false;
  for (const std::string &path : candidates) {
    note_opened(opened, path);
    switch (file_status(path.c_str())) {
      case FILE_STATUS_EMPTY:
        break;
      case FILE_STATUS_FILE:
        files->push_back(path);
        break;
      case FILE_STATUS_DIR:
        if (!add_directory_files(path, opened, files))
          return false;
        break;
      default:  // missing, or neither a file nor a directory
        return false;
    }
  }
  return true;
}

// Reads and parses one included file one level deeper.
int parse_included_file(const std::string &path, const config_parse_ctx_t &ctx,
                        config_line_t **lines, config_line_t **last) {
  log_notice(LD_CONFIG, "Including configuration file \"%s\".", path.c_str());
  char *text = read_file_to_str(path.c_str(), 0, nullptr);
  if (!text)
    return -1;
  int r = config_get_lines_aux(text, ctx, lines, last, nullptr);
  vek_free(text);
  return r;
}

}  // namespace

int config_process_include(const char *path, int recursion_level, int extended,
                           config_line_t **list, config_line_t **list_last,
                           smartlist_t *opened_lst) {
  std::vector<std::string> files;
  if (!collect_include_files(path, opened_lst, &files))
    return -1;
  const config_parse_ctx_t ctx = {recursion_level + 1, extended != 0, true,
                                  opened_lst};
  line_list_builder out;
  for (const std::string &file : files) {
    config_line_t *lines = nullptr, *lines_last = nullptr;
    if (parse_included_file(file, ctx, &lines, &lines_last) < 0) {
      config_free_lines(out.head);
      return -1;
    }
    out.splice(lines, lines_last);
  }
  *list = out.head;
  *list_last = out.last;
  return 0;
}
