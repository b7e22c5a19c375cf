// Reading the front-end file "fw_config" of an instance.
#include <cstring>
#include <memory>

#include "feature/hs/fw_options_st.h"
#include "feature/hs/fw_options_st_vars.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_fw.h"
#include "feature/hs/hs_service.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

constexpr const char kFwConfigFname[] = "fw_config";
constexpr const char kOnionSuffix[] = ".onion";
constexpr size_t kOnionSuffixLen = sizeof(kOnionSuffix) - 1;

// The format's extra variable: a line list kept in the ExtraLines member of the options.
constexpr struct_member_t fw_extra_var = {"__extra", CONFIG_TYPE_LINELIST,
                                          nullptr,
                                          offsetof(fw_options_t, ExtraLines)};

constexpr config_format_t make_fw_options_fmt() {
  config_format_t fmt = config_block_format<fw_options_t>(
      "fw_options_t", FW_OPTIONS_MAGIC, fw_options_vars_);
  fmt.extra = &fw_extra_var;
  return fmt;
}
const config_format_t fw_options_fmt = make_fw_options_fmt();

config_mgr_t *fw_options_mgr = nullptr;

// Builds the manager on first use and freezes it before handing it out; later calls return the
// same one.
const config_mgr_t *get_fw_options_mgr(void) {
  if (!fw_options_mgr) {
    fw_options_mgr = config_mgr_new(&fw_options_fmt);
    config_mgr_freeze(fw_options_mgr);
  }
  return fw_options_mgr;
}

// Options must go back to the manager that made them, so the deleter asks for the same shared one.
// No fw_options_ptr may outlive hs_fw_free_all.
struct fw_options_deleter {
  void operator()(fw_options_t *o) const {
    config_free_(get_fw_options_mgr(), o);
  }
};
using fw_options_ptr = std::unique_ptr<fw_options_t, fw_options_deleter>;

// The key of VALUE ("<56 base32 characters>.onion"), or false.
bool parse_master_address(const char *value, ed25519_public_key_t *key_out) {
  const size_t len = strlen(value);
  // Lengths run from 6, the bare suffix, to 56 + 6 = 62. A shorter address passes this test and is
  // left to hs_parse_address_no_log; the upper limit keeps the copy below inside the buffer.
  if (len < kOnionSuffixLen ||
      len > HS_SERVICE_ADDR_LEN_BASE32 + kOnionSuffixLen ||
      strcmp(value + len - kOnionSuffixLen, kOnionSuffix) != 0)
    return false;
  // Zero-filled, so the characters copied, 56 at most, are followed by a terminator.
  char address[HS_SERVICE_ADDR_BUFLEN] = {};
  memcpy(address, value, len - kOnionSuffixLen);
  // A key that is not a valid version-3 identity (a wrong checksum, the
  // all-zero key) could not be blinded later: refuse it here.
  return hs_parse_address_no_log(address, key_out, nullptr, nullptr,
                                 nullptr) == 0 &&
         hs_address_is_valid(address);
}

// Adds the master keys of OPTS to CONFIG; false at the first bad value.
bool add_master_keys(const fw_options_t *opts, hs_service_config_t *config) {
  // Values are handled in file order and appended without looking for duplicates. With a good, a
  // bad and a good value, the first key is added, the second stops the loop and the third is not
  // read.
  for (const config_line_t *l = opts->MasterOnionAddress; l; l = l->next) {
    ed25519_public_key_t key;
    if (!parse_master_address(l->value, &key)) {
      log_warn(LD_REND, "Fanweave: MasterOnionAddress %s is invalid",
               escaped(l->value));
      return false;
    }
    if (!config->fw_master_keys)
      config->fw_master_keys = smartlist_new();
    // The list gets a heap copy, since KEY lives only for this iteration.
    smartlist_add(config->fw_master_keys, vek_memdup(&key, sizeof(key)));
    log_notice(LD_REND, "Fanweave: MasterOnionAddress %s registered",
               escaped(l->value));
  }
  return true;
}

}  // namespace

int hs_fw_parse_config_text(const char *text, hs_service_config_t *config) {
  config_line_t *lines = nullptr;
  if (config_get_lines(text, &lines, 0) < 0)
    return 0;
  const config_mgr_t *mgr = get_fw_options_mgr();
  fw_options_ptr opts(static_cast<fw_options_t *>(config_new(mgr)));
  config_init(mgr, opts.get());
  char *msg = nullptr;
  const int assigned = config_assign(mgr, opts.get(), lines, 0, &msg);
  // Released before add_master_keys reads the values, so OPTS must hold its own copies of them.
  config_free_lines(lines);
  // A message counts as failure even when the assignment itself succeeded. CONFIG has not been
  // touched at this point.
  if (assigned < 0 || msg) {
    log_warn(LD_REND, "Fanweave: Unable to parse config file: %s",
             msg ? msg : "");
    vek_free(msg);
    return 0;
  }
  // The list is made with its first key: a file without one leaves none.
  return add_master_keys(opts.get(), config) ? 1 : 0;
}

int hs_fw_parse_config_file(hs_service_config_t *config) {
  vek_assert(config);
  vek_assert(config->directory_path);
  char *path = hs_path_from_filename(config->directory_path, kFwConfigFname);
  char *text = read_file_to_str(path, 0, nullptr);
  if (!text) {
    log_warn(LD_FS, "Fanweave: Unable to read config file %s", escaped(path));
    vek_free(path);
    return 0;
  }
  vek_free(path);
  const int ret = hs_fw_parse_config_text(text, config);
  // The keys in CONFIG are decoded copies and do not point into TEXT, so the buffer can go
  // straight after parsing.
  vek_free(text);
  return ret;
}

void hs_fw_free_all(void) { config_mgr_free(fw_options_mgr); }
