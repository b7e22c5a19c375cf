/*
 * Gathers the file permissions the daemon will need into one sandbox_cfg_t. A filter_builder holds
 * the set while each add_ helper puts in the paths of one area, resolved through the options'
 * directory roots where a file belongs to one. Open, stat, rename, opendir and chmod or chown are
 * separate grants, so a file used in several ways is listed once for each. sandbox_init_filter
 * runs the common helpers first, adds the relay's files only in server mode, and hands the
 * finished set to its caller. Paths come from the options as they stand during that call.
 */
#include "app/main/sandbox_filter.h"

#include <string>

#include "app/config/config.h"
#include "app/config/control_cookie.h"
#include "app/config/datadir.h"
#include "app/config/ports.h"
#include "core/or/policy/port_cfg_st.h"
#include "feature/dirauth/authmode.h"
#include "feature/dircache/consdiffmgr.h"
#include "feature/hs/hs_service.h"
#include "feature/relay/ext_orport.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routermode.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/sandbox/sandbox.h"

namespace {

// A path from a function that returns a new string (may be null: "").
std::string take(char *s) {
  // The text is copied before the free, so the result does not depend on the released string.
  std::string out = s ? s : "";
  vek_free(s);
  return out;
}

// Adds permissions to one set; every name is copied by the set.
class filter_builder {
 public:
  // There is no destructor to free the set made here: it lives on until whoever takes it from
  // release() frees it.
  explicit filter_builder(const or_options_t *options)
      : options_(options), cfg_(sandbox_cfg_new()) {}
  sandbox_cfg_t *release() { return cfg_; }
  // For the modules that add the files they keep for themselves.
  sandbox_cfg_t **cfg() { return &cfg_; }

  // A null name yields the root directory itself, as add_data_files uses it. With sub2 the path
  // goes one level deeper: "stats" and "dirreq-stats" give stats/dirreq-stats under the root.
  std::string path(directory_root_t root, const char *name,
                   const char *sub2 = nullptr) const {
    return take(
        options_get_dir_fname2_suffix(options_, root, name, sub2, nullptr));
  }
  // Each call ignores an empty path (a file that is not configured).
  void open(const std::string &p) {
    allow(sandbox_cfg_allow_open_filename, p);
  }
  // PATH and "PATH.tmp" may be opened, and the second renamed to the first.
  void open_tmp(const std::string &p) {
    // For "state" this grants opening state and state.tmp, and renaming state.tmp to state. The
    // opposite rename is not granted.
    open(p);
    open(p + ".tmp");
    rename(p + ".tmp", p);
  }
  void openat(const std::string &p) {
    allow(sandbox_cfg_allow_openat_filename, p);
  }
  void opendir(const std::string &p) {
    allow(sandbox_cfg_allow_opendir_dirname, p);
  }
  void stat(const std::string &p) {
    allow(sandbox_cfg_allow_stat_filename, p);
  }
  void chmod_chown(const std::string &p) {
    allow(sandbox_cfg_allow_chmod_filename, p);
    allow(sandbox_cfg_allow_chown_filename, p);
  }
  // Takes two paths, so it cannot go through allow(); a pair with either end empty is dropped
  // whole.
  void rename(const std::string &from, const std::string &to) {
    if (!from.empty() && !to.empty())
      sandbox_cfg_allow_rename(&cfg_, from.c_str(), to.c_str());
  }

 private:
  using allow_fn_t = int (*)(sandbox_cfg_t **, const char *);
  // Common path of the grants that take a single name. The set goes in by address, which lets fn
  // replace the pointer held in cfg_.
  void allow(allow_fn_t fn, const std::string &p) {
    if (!p.empty())
      fn(&cfg_, p.c_str());
  }

  const or_options_t *options_;
  sandbox_cfg_t *cfg_;
};

// Each name goes through open_tmp, so a ".new" journal has a ".tmp" of its own:
// cached-microdescs.new.tmp may be renamed to cached-microdescs.new.
constexpr const char *kCacheFilesWithTmp[] = {
    "cached-certs",
    "cached-consensus",
    "unverified-consensus",
    "unverified-microdesc-consensus",
    "cached-microdesc-consensus",
    "cached-microdescs",
    "cached-microdescs.new",
    "cached-descriptors",
    "cached-descriptors.new",
    "cached-extrainfo",
    "cached-extrainfo.new",
};
// Journals of new entries that replace their store when it is rebuilt.
constexpr const char *kCacheJournals[] = {
    "cached-microdescs",
    "cached-descriptors",
    "cached-extrainfo",
};

void add_cache_files(filter_builder &b) {
  b.openat(b.path(DIRROOT_CACHEDIR, "cached-status"));
  for (const char *name : kCacheFilesWithTmp)
    b.open_tmp(b.path(DIRROOT_CACHEDIR, name));
  // The loop above stops at one ".tmp" suffix, so the doubled ones need their own entries.
  b.open(b.path(DIRROOT_CACHEDIR, "cached-descriptors.tmp.tmp"));
  b.open(b.path(DIRROOT_CACHEDIR, "cached-extrainfo.tmp.tmp"));
  // The loop above already made both names openable. What is still needed is the rename of, say,
  // cached-extrainfo.new over cached-extrainfo, because open_tmp only grants a rename from ".tmp".
  for (const char *name : kCacheJournals) {
    const std::string store = b.path(DIRROOT_CACHEDIR, name);
    b.rename(store + ".new", store);
  }
  b.stat(b.path(DIRROOT_CACHEDIR, "cached-extrainfo.new"));
}

void add_data_files(filter_builder &b) {
  for (const char *name : {"state", "sr-state", "unparseable-desc",
                           "v3-status-votes"})
    b.open_tmp(b.path(DIRROOT_DATADIR, name));
  b.open(b.path(DIRROOT_DATADIR, "key-pinning-journal"));
  const std::string datadir = b.path(DIRROOT_DATADIR, nullptr);
  b.open(datadir);
  b.open(b.path(DIRROOT_KEYDIR, nullptr));
  b.stat(datadir);
  // Being openable does not imply stat, so "state" appears here as well as in the first loop.
  for (const char *name : {"lock", "state", "router-stability"})
    b.stat(b.path(DIRROOT_DATADIR, name));
}

void add_system_files(filter_builder &b, const or_options_t *options) {
  for (const char *name : {"/dev/srandom", "/dev/urandom", "/dev/random",
                           "/etc/hosts", "/proc/meminfo"})
    b.open(name);
  // The option replaces the default path rather than adding to it. Relays get /etc/resolv.conf in
  // any case, through add_relay_files.
  b.open(options->ServerDNSResolvConfFile ? options->ServerDNSResolvConfFile
                                          : "/etc/resolv.conf");
}

// The configuration files, with what saving the configuration does to the
// main one (backup to ".orig.1", write through ".tmp").
void add_config_files(filter_builder &b, const or_options_t *options) {
  b.open(get_vekrc_fname(1));
  const std::string main_file = get_vekrc_fname(0);
  b.open(main_file);
  b.open(main_file + ".tmp");
  // The two renames are the steps of one save: for a main file "vekrc", vekrc moves to
  // vekrc.orig.1, then vekrc.tmp takes the name vekrc.
  b.rename(main_file, main_file + ".orig.1");
  b.rename(main_file + ".tmp", main_file);
  b.stat(main_file + ".orig.1");
  // The list may be null when nothing was included; the loop condition tests that before asking
  // for its length.
  const smartlist_t *included = options->IncludedFiles_;
  for (int i = 0; included && i < smartlist_len(included); ++i) {
    const char *f = static_cast<const char *>(smartlist_get(included, i));
    // An included path can be a directory, which needs the listing grant instead of the open one.
    // The kind is looked up now, so a path that does not exist yet is treated as a file.
    if (is_dir(file_status(f)))
      b.opendir(f);
    else
      b.open(f);
  }
}

void add_log_and_cookie_files(filter_builder &b, const or_options_t *options) {
  smartlist_t *logfiles = smartlist_new();
  vek_log_get_logfile_names(logfiles);
  for (int i = 0; i < smartlist_len(logfiles); ++i)
    b.open(static_cast<const char *>(smartlist_get(logfiles, i)));
  smartlist_free_all(logfiles);
  // Either cookie name may come back null; take() turns that into an empty path, which open()
  // drops.
  b.open(take(get_controller_cookie_file_name()));
  b.open(take(get_ext_or_auth_cookie_file_name(options)));
  // The null test has to stay outside open(): building a std::string from a null pointer is
  // undefined, so the empty-path check would come too late.
  if (options->DirPortFrontPage)
    b.open(options->DirPortFrontPage);
}

// Unix-socket listeners: the socket is made in a listed directory and
// given its owner and mode afterwards.
void add_unix_sockets(filter_builder &b) {
  const smartlist_t *ports = get_configured_ports();
  for (int i = 0; i < smartlist_len(ports); ++i) {
    const auto *port = static_cast<const port_cfg_t *>(smartlist_get(ports, i));
    if (!port->is_unix_socket)
      continue;
    const std::string sock = port->unix_path;
    const size_t slash = sock.rfind('/');
    // The grant is for the parent directory: "/run/vek/control" gives "/run/vek", and a bare
    // "control" gives ".".
    b.opendir(slash == std::string::npos ? "." : sock.substr(0, slash));
    b.chmod_chown(sock);
  }
}

void add_authority_files(filter_builder &b, const or_options_t *options) {
  if (options->BridgeAuthoritativeDir)
    b.open_tmp(b.path(DIRROOT_DATADIR, "networkstatus-bridges"));
  // The bridge authority's file is handled before this return because it hangs on its own option,
  // not on authdir_mode.
  if (!authdir_mode(options))
    return;
  b.open(b.path(DIRROOT_DATADIR, "approved-routers"));
  // Each consensus the authority made is kept for transparency.
  constexpr const char *kOwnConsensus[][2] = {
      {"my-consensus-microdesc", "consensus-transparency-microdesc"},
      {"my-consensus-ns", "consensus-transparency-ns"},
  };
  // For the second row, my-consensus-ns is written through my-consensus-ns.tmp and may then be
  // renamed to consensus-transparency-ns. The kept name is granted only as the target of that
  // rename.
  for (const auto &[mine, kept] : kOwnConsensus) {
    const std::string made = b.path(DIRROOT_DATADIR, mine);
    b.open_tmp(made);
    b.rename(made, b.path(DIRROOT_DATADIR, kept));
  }
  if (options->V3BandwidthsFile) {
    log_notice(LD_GENERAL, "Adding V3BandwidthsFile %s to sandboxing set.",
               options->V3BandwidthsFile);
    b.open(options->V3BandwidthsFile);
  }
}

// A new key file that is written through ".tmp" and renamed into place must be named here, or the
// sandbox set will lack its grants.
constexpr const char *kRelayKeysWithTmp[] = {
    "secret_id_key",
    "secret_onion_key",
    "secret_onion_key_ntor",
    "ed25519_master_id_secret_key",
    "ed25519_master_id_secret_key_encrypted",
    "ed25519_master_id_public_key",
    "ed25519_signing_secret_key",
    "ed25519_signing_cert",
};
// Written through ".tmp" by a loader that does not rename them.
constexpr const char *kRelayKeysOpenOnly[] = {
    "ed25519_signing_secret_key_encrypted",
    "ed25519_signing_public_key",
};
constexpr const char *kStatsFiles[] = {
    "bridge-stats", "dirreq-stats", "entry-stats",    "exit-stats",
    "buffer-stats", "conn-stats",   "hidserv-stats",  "hidserv-v3-stats",
};

void add_relay_keys(filter_builder &b) {
  for (const char *name : kRelayKeysWithTmp)
    b.open_tmp(b.path(DIRROOT_KEYDIR, name));
  for (const char *name : kRelayKeysOpenOnly) {
    const std::string key = b.path(DIRROOT_KEYDIR, name);
    b.open(key);
    b.open(key + ".tmp");
  }
  // Rotated onion keys, and the identity key's backup.
  for (const char *name : {"secret_id_key", "secret_onion_key"}) {
    const std::string old = b.path(DIRROOT_KEYDIR, name) + ".old";
    b.open(old);
    b.rename(old + ".tmp", old);
  }
  // Rotation moves the current key aside to ".old"; its successor then arrives through the ".tmp"
  // rename granted by the first loop.
  for (const char *name : {"secret_onion_key", "secret_onion_key_ntor"}) {
    const std::string key = b.path(DIRROOT_KEYDIR, name);
    b.rename(key, key + ".old");
  }
  b.open(b.path(DIRROOT_KEYDIR, "secret_onion_key_ntor") + ".old");
  b.stat(b.path(DIRROOT_KEYDIR, nullptr));
}

void add_relay_files(filter_builder &b) {
  add_relay_keys(b);
  // These live one level down, so bridge-stats is opened as stats/bridge-stats and
  // stats/bridge-stats.tmp under the data directory.
  for (const char *name : kStatsFiles)
    b.open_tmp(b.path(DIRROOT_DATADIR, "stats", name));
  b.open(b.path(DIRROOT_DATADIR, "approved-routers"));
  for (const char *name : {"fingerprint", "fingerprint-ed25519",
                           "hashed-fingerprint", "router-stability"})
    b.open_tmp(b.path(DIRROOT_DATADIR, name));
  b.open("/etc/resolv.conf");
  const std::string stats = b.path(DIRROOT_DATADIR, "stats");
  b.open(stats);
  b.stat(stats);
  b.stat(b.path(DIRROOT_DATADIR, "stats", "dirreq-stats"));
}

// Every file of a hosted onion service is written through its ".tmp";
// its directories are looked at and listed.
void add_onion_service_files(filter_builder &b) {
  // Both lists are filled with strings that this function must free. Each one can go as soon as
  // its grants are made, because the set keeps its own copies.
  smartlist_t *files = smartlist_new();
  smartlist_t *dirs = smartlist_new();
  hs_service_lists_fnames_for_sandbox(files, dirs);
  for (int i = 0; i < smartlist_len(files); ++i) {
    auto *f = static_cast<char *>(smartlist_get(files, i));
    b.open_tmp(f);
    vek_free(f);
  }
  for (int i = 0; i < smartlist_len(dirs); ++i) {
    auto *d = static_cast<char *>(smartlist_get(dirs, i));
    b.stat(d);
    b.opendir(d);
    vek_free(d);
  }
  // Only the list objects are left to free here; their strings were released one by one in the
  // loops.
  smartlist_free(files);
  smartlist_free(dirs);
}

}  // namespace

sandbox_cfg_t *sandbox_init_filter(const or_options_t *options) {
  filter_builder b(options);
  add_cache_files(b);
  add_data_files(b);
  add_system_files(b, options);
  add_config_files(b, options);
  add_log_and_cookie_files(b, options);
  add_unix_sockets(b);
  // Runs for every role, unlike the consensus-diff registration below, which needs server mode.
  routerkeys_register_with_sandbox(options, b.cfg());
  add_onion_service_files(b);
  add_authority_files(b, options);
  if (server_mode(options)) {
    add_relay_files(b);
    consdiffmgr_register_with_sandbox(b.cfg());
  }
  return b.release();
}
