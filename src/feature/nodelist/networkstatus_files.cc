// The consensus files of the cache directory: their names, the start-up
// reload, and offering a waiting consensus again once its certificates
// arrived.
#include <cerrno>
#include <cstring>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/routerlist.h"
#include "lib/fs/files.h"
#include "lib/fs/mmap.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

namespace {

// Offers the consensus file of FLAV (the waiting one when UNVERIFIED) with
// FLAGS; a missing file is skipped silently.
void offer_file(consensus_flavor_t flav, bool unverified, unsigned flags,
                const char *source_dir) {
  // Both the file name and the mapping belong to this function, and it releases them whether or
  // not the offer is accepted.
  char *fname = networkstatus_get_cache_fname(flav, unverified);
  if (vek_mmap_t *map = vek_mmap_file(fname)) {
    // Only results below -1 are logged here; a result of -1 passes without a line from this
    // function.
    if (networkstatus_set_current_consensus(
            map->data, map->size, networkstatus_get_flavor_name(flav), flags,
            source_dir) < -1)
      log_warn(LD_GENERAL, "Couldn't set consensus from cache file %s",
               escaped(fname));
    // The mapping has to outlast the offer, because the text is borrowed rather than copied:
    // networkstatus_install still hashes it and may hand it to the directory caches from the same
    // bytes.
    vek_munmap_file(map);
  }
  vek_free(fname);
}

void fetch_missing_certs(time_t now, const char *source_dir) {
  for (int i = 0; i < N_CONSENSUS_FLAVORS; ++i) {
    // A flavour with nothing waiting has a null consensus in its slot and is skipped.
    if (networkstatus_t *c = networkstatus_waiting_slot(consensus_flavor_t(i))
                                 .consensus)
      authority_certs_fetch_missing(c, now, source_dir);
  }
  // Current consensuses need this as well: networkstatus_install accepts a signature result of 0
  // and then asks for missing certificates, but not when CONSENSUS_NO_CERT_FETCH is set, as it is
  // during the start-up reload.
  for (int i = 0; i < N_CONSENSUS_FLAVORS; ++i) {
    if (networkstatus_t *c = networkstatus_current_slot(consensus_flavor_t(i)))
      authority_certs_fetch_missing(c, now, source_dir);
  }
}

}  // namespace

char *networkstatus_get_cache_fname(consensus_flavor_t flav,
                                    bool unverified_consensus) {
  const char *prefix = unverified_consensus ? "unverified" : "cached";
  char *name;
  // FLAV_NS files carry no flavour name, so they are "cached-consensus" and
  // "unverified-consensus"; another flavour puts its name between prefix and suffix.
  if (flav == FLAV_NS)
    vek_asprintf(&name, "%s-consensus", prefix);
  else
    vek_asprintf(&name, "%s-%s-consensus", prefix,
                 networkstatus_get_flavor_name(flav));
  char *fname = options_get_dir_fname2_suffix(get_options(), DIRROOT_CACHEDIR,
                                              name, nullptr, nullptr);
  vek_free(name);
  return fname;
}

void networkstatus_unlink_waiting_file(const char *fname) {
  if (vek_unlink(fname) != 0)
    log_debug(LD_FS, "Failed to unlink %s: %s", fname, strerror(errno));
}

vek_mmap_t *networkstatus_map_cached_consensus(const char *flavorname) {
  // The result stays an int until negative values are ruled out, since a flavour is used as an
  // array index elsewhere.
  const int flav = networkstatus_parse_flavor_name(flavorname);
  if (flav < 0)
    return nullptr;
  char *fname = networkstatus_get_cache_fname(consensus_flavor_t(flav), false);
  // The result is null when the file can't be mapped; otherwise the caller owns the mapping and
  // must release it with vek_munmap_file.
  vek_mmap_t *map = vek_mmap_file(fname);
  vek_free(fname);
  return map;
}

int router_reload_consensus_networkstatus(void) {
  for (int i = 0; i < N_CONSENSUS_FLAVORS; ++i) {
    const auto flav = consensus_flavor_t(i);
    // The cached file goes first. Accepting the waiting one renames it over the cached file, which
    // would then be gone before it was read.
    offer_file(flav, false, CONSENSUS_FROM_CACHE | CONSENSUS_NO_CERT_FETCH,
               nullptr);
    // CONSENSUS_FROM_CACHE together with CONSENSUS_WAITED_FOR_CERTS is what makes
    // networkstatus_install promote the unverified file to the cached name.
    offer_file(flav, true,
               CONSENSUS_FROM_CACHE | CONSENSUS_WAITED_FOR_CERTS |
                   CONSENSUS_NO_CERT_FETCH,
               nullptr);
  }
  const time_t now = time(nullptr);
  // Both offers above suppress certificate fetches, so this single pass asks for whatever is still
  // missing once all the files have been offered.
  fetch_missing_certs(now, nullptr);
  routers_update_all_from_networkstatus(now, 3);
  update_microdescs_from_networkstatus(now);
  return 0;
}

void update_certificate_downloads(time_t now) {
  fetch_missing_certs(now, nullptr);
}

void networkstatus_note_certs_arrived(const char *source_dir) {
  for (int i = 0; i < N_CONSENSUS_FLAVORS; ++i) {
    const auto flav = consensus_flavor_t(i);
    // The parsed copy in memory serves only to test the signatures; the offer then reads the text
    // again from the unverified file. That offer can free this copy through swap_in, so the
    // pointer must not be used after it.
    networkstatus_t *waiting = networkstatus_waiting_slot(flav).consensus;
    // CONSENSUS_FROM_CACHE is left out, so networkstatus_install treats the text as newly arrived
    // and writes the cached file itself instead of renaming the waiting one.
    if (waiting && networkstatus_check_consensus_signature(waiting, 0) >= 0)
      offer_file(flav, true, CONSENSUS_WAITED_FOR_CERTS, source_dir);
  }
}
