// The informational commands: answered on standard output while the
// command line is read, before any configuration file.
#include "app/config/config_info.h"

#include <cstdio>

#include "app/config/config.h"
#include "app/config/install_paths.h"
#include "app/config/or_options_fmt.h"
#include "lib/compress/compress.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "lib/osinfo/libc.h"
#include "lib/osinfo/uname.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"
#include "lib/subsysmgr/subsysmgr.h"
#include "lib/version/vek_version.h"

namespace {

// Support is checked first, so the version is asked only of a method that is present.
const char *compress_version(compress_method_t method) {
  return vek_compress_supports_method(method)
             ? vek_compress_version_str(method)
             : "N/A";
}

// The summary always needs a name here, while print_library_versions leaves out its row when the
// name is null.
const char *libc_name(void) {
  const char *name = vek_libc_get_name();
  return name ? name : "Unknown";
}

void print_usage(void) {
  printf(
      "Copyright (c) the Vek developers\n\n"
      "vek -f <vekrc> [args]\n"
      "See the manual page (man vek, installed as %s) for the options and "
      "flags you can use.\n",
      MANUAL_PAGE);
}

void print_version(void) {
  printf("Vek version %s.\n", get_version());
  // The summary is a new string owned by this function, hence the free after printing.
  char *libraries = get_runtime_libraries_summary();
  printf("Vek is running on %s with %s.\n", get_uname(), libraries);
  vek_free(libraries);
  printf("Vek compiled with %s version %s\n", get_compiler_name(),
         get_compiler_version());
}

// The answers are literals and nothing is asked of the build, so a change to the set of modules
// has to be made here by hand.
void print_modules(void) {
  printf("%s: %s\n", "relay", "yes");
  printf("%s: %s\n", "dirauth", "yes");
  printf("%s: %s\n", "dircache", "yes");
  printf("%s: %s\n", "pow", "no");
}

void print_library_versions(void) {
  printf("Vek version %s. \n", get_version());
  printf("Library versions\tCompiled\t\tRuntime\n");
  // "%-15s" pads the compiled version to 15 characters to keep the runtime column aligned; a
  // longer version string pushes that column to the right.
  printf("Libevent\t\t%-15s\t\t%s\n", vek_libevent_get_header_version_str(),
         vek_libevent_get_version_str());
  printf("OpenSSL \t\t%-15s\t\t%s\n", crypto_get_header_version_string(),
         crypto_get_library_version_string());
  struct row_t {
    compress_method_t method;
    const char *label;
  };
  // Labels are padded by hand to eight characters, the width of "Libevent", so that the tabs after
  // them land in the same column.
  constexpr row_t rows[] = {{ZLIB_METHOD, "Zlib    "},
                            {LZMA_METHOD, "Liblzma "},
                            {ZSTD_METHOD, "Libzstd "}};
  for (const auto &row : rows) {
    // An unsupported method gets no row at all here, unlike in get_runtime_libraries_summary,
    // which prints "N/A" for it.
    if (vek_compress_supports_method(row.method)) {
      printf("%s\t\t%-15s\t\t%s\n", row.label,
             vek_compress_header_version_str(row.method),
             vek_compress_version_str(row.method));
    }
  }
  // Without a libc name the row is dropped. "%-7s " makes a short name eight characters wide like
  // the labels above: "glibc" is followed by three spaces.
  if (vek_libc_get_name()) {
    printf("%-7s \t\t%-15s\t\t%s\n", vek_libc_get_name(),
           vek_libc_get_header_version_str(), vek_libc_get_version_str());
  }
}

}  // namespace

// The compression and libc names go through the helpers above because a null must not reach "%s".
// The caller frees the result, as print_version does.
char *get_runtime_libraries_summary(void) {
  char *out = nullptr;
  vek_asprintf(&out,
               "Libevent %s, %s %s, Zlib %s, Liblzma %s, Libzstd %s and %s %s "
               "as libc",
               vek_libevent_get_version_str(), crypto_get_library_name(),
               crypto_get_library_version_string(),
               compress_version(ZLIB_METHOD), compress_version(LZMA_METHOD),
               compress_version(ZSTD_METHOD), libc_name(),
               vek_libc_get_version_str());
  return out;
}

void list_vekrc_options(void) {
  smartlist_t *vars = config_mgr_list_vars(get_options_mgr());
  for (const auto *var : smartlist_items<const config_var_t>(vars)) {
    if (config_var_is_settable(var))
      printf("%s\n", var->member.name);
  }
  // Frees the list alone; its elements are const descriptions that were only read here.
  smartlist_free(vars);
}

void list_deprecated_options(void) {
  smartlist_t *names = config_mgr_list_deprecated_vars(get_options_mgr());
  for (const char *name : smartlist_items<const char>(names))
    printf("%s\n", name);
  smartlist_free(names);
}

// The order of the table, not that of the command line, decides which command is answered, and
// only one is. For "--version --help" the first row matches, so the usage is printed and the
// version is not.
bool answer_informational_command(const config_line_t *lines) {
  struct row_t {
    const char *name;
    const char *alias;
    void (*answer)(void);
  };
  constexpr row_t rows[] = {
      {"-h", "--help", print_usage},
      {"--list-vekrc-options", nullptr, list_vekrc_options},
      {"--list-deprecated-options", nullptr, list_deprecated_options},
      {"--dbg-dump-subsystem-list", nullptr, subsystems_dump_list},
      {"--version", nullptr, print_version},
      {"--list-modules", nullptr, print_modules},
      {"--library-versions", nullptr, print_library_versions},
  };
  for (const auto &row : rows) {
    // Only the first row has an alias; the null check keeps the other rows from searching for a
    // null name.
    if (config_line_find(lines, row.name) ||
        (row.alias && config_line_find(lines, row.alias))) {
      row.answer();
      return true;
    }
  }
  return false;
}
