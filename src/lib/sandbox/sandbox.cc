/*
 * Records which file accesses a caller wants to permit and answers queries about them, without
 * enforcing anything. The allow calls differ only in the kind they pass to one shared helper,
 * which appends a rule to the caller's set. Size and lookup queries then read that list.
 */
#include "lib/sandbox/sandbox.h"

#include <string>
#include <vector>

#include "lib/log/log.h"

// Named, not anonymous: sandbox_cfg_t has fields of these types, and a type
// with linkage must not hold members of an unnamed namespace's types.
namespace sandbox_internal {

struct sandbox_rule_t {
  sandbox_access_t kind;
  std::string path;
  std::string path2;  // rename target; empty for the other kinds
};

}  // namespace sandbox_internal
using sandbox_internal::sandbox_rule_t;

struct sandbox_cfg_t {
  std::vector<sandbox_rule_t> rules;
};

namespace {

// The default second name is an empty string rather than null, so the null test on it can fail
// only for a rename.
int add_rule(sandbox_cfg_t **cfg, sandbox_access_t kind, const char *path,
             const char *path2 = "") {
  // Comes before the name checks, so without a slot even a null name returns 0.
  if (!cfg)
    return 0;
  if (!path || !path2)
    return -1;
  // Created only once the names have passed, so a refused call leaves an empty slot empty.
  if (!*cfg)
    *cfg = sandbox_cfg_new();
  (*cfg)->rules.push_back({kind, path, path2});
  return 0;
}

}  // namespace

// Made with new, so it must be released with the matching delete in sandbox_cfg_free_, not with a
// malloc-style free.
sandbox_cfg_t *sandbox_cfg_new(void) { return new sandbox_cfg_t; }

void sandbox_cfg_free_(sandbox_cfg_t *cfg) { delete cfg; }

int sandbox_init(sandbox_cfg_t *) {
  log_warn(LD_GENERAL,
           "Currently, sandboxing is only implemented on Linux. The feature "
           "is disabled on your platform.");
  return 0;
}

int sandbox_is_active(void) { return 0; }

int sandbox_cfg_allow_open_filename(sandbox_cfg_t **cfg, const char *file) {
  return add_rule(cfg, SANDBOX_ACCESS_OPEN, file);
}
int sandbox_cfg_allow_openat_filename(sandbox_cfg_t **cfg, const char *file) {
  return add_rule(cfg, SANDBOX_ACCESS_OPENAT, file);
}
int sandbox_cfg_allow_opendir_dirname(sandbox_cfg_t **cfg, const char *dir) {
  return add_rule(cfg, SANDBOX_ACCESS_OPENDIR, dir);
}
int sandbox_cfg_allow_stat_filename(sandbox_cfg_t **cfg, const char *file) {
  return add_rule(cfg, SANDBOX_ACCESS_STAT, file);
}
int sandbox_cfg_allow_chown_filename(sandbox_cfg_t **cfg, const char *file) {
  return add_rule(cfg, SANDBOX_ACCESS_CHOWN, file);
}
int sandbox_cfg_allow_chmod_filename(sandbox_cfg_t **cfg, const char *file) {
  return add_rule(cfg, SANDBOX_ACCESS_CHMOD, file);
}
int sandbox_cfg_allow_rename(sandbox_cfg_t **cfg, const char *file1,
                             const char *file2) {
  return add_rule(cfg, SANDBOX_ACCESS_RENAME, file1, file2);
}

size_t sandbox_cfg_size(const sandbox_cfg_t *cfg) {
  return cfg ? cfg->rules.size() : 0;
}

bool sandbox_cfg_allows(const sandbox_cfg_t *cfg, sandbox_access_t kind,
                        const char *path, const char *path2) {
  if (!cfg || !path)
    return false;
  // Only a rename needs and compares the second name.
  const bool rename = kind == SANDBOX_ACCESS_RENAME;
  if (rename && !path2)
    return false;
  // Matching is exact in kind and in characters: a rule for opening "/a" permits neither a stat of
  // "/a" nor opening "/a/".
  for (const auto &rule : cfg->rules) {
    if (rule.kind == kind && rule.path == path &&
        (!rename || rule.path2 == path2))
      return true;
  }
  return false;
}
