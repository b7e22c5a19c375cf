// Test helpers for the options: a subsystem table whose rows register the
// crypto, DoS and directory-authority option blocks, installed before the
// options manager is first built.
#pragma once

#include "app/config/or_options_fmt.h"
#include "core/or/dos/dos_options.h"
#include "feature/dirauth/dirauth_options.h"
#include "support/log_capture.h"
#include "support/siphash_key.h"
#include "lib/crypt_ops/crypto_sys.h"
#include "lib/subsys/subsys.h"
#include "lib/subsysmgr/subsysmgr.h"

constexpr subsys_fns_t option_block_row(const char *name, int level,
                                        const config_format_t *fmt) {
  subsys_fns_t row{};
  row.name = name;
  row.location = "test/app/config";
  row.supported = true;
  row.level = level;
  row.options_format = fmt;
  return row;
}

// Installs the table and the SipHash key, then builds the manager.
inline const config_mgr_t *options_mgr_for_test() {
  static const subsys_fns_t dos_row =
      option_block_row("dos", 21, &dos_options_fmt);
  static const subsys_fns_t dirauth_row =
      option_block_row("dirauth", 70, &dirauth_options_fmt);
  static const subsys_fns_t *const table[] = {&sys_crypto, &dos_row,
                                              &dirauth_row};
  static const bool installed = [] {
    subsystems_set_table(table, 3);
    test_install_siphash_key();
    return true;
  }();
  (void)installed;
  return get_options_mgr();
}

// The indexes the blocks get, in table order.
inline constexpr int CRYPTO_BLOCK = 0;
inline constexpr int DOS_BLOCK = 1;
inline constexpr int DIRAUTH_BLOCK = 2;
