/*
 * Fills in, checks and publishes the directory authority's option block. The format object carries
 * two hooks: one copies the general version list into unset per-role lists and caps the bandwidth
 * guarantees, the other rejects contradictory values with a message. An accepted block is
 * installed as a single shared pointer that the getters read, so a block must be installed before
 * any getter runs and must stay alive until it is replaced or forgotten.
 */
#include "feature/dirauth/dirauth_options.h"

#include "core/or/versions/versions.h"
#include "feature/dirauth/dirauth_options_st_vars.h"
#include "feature/dirauth/dirvote.h"
#include "lib/container/smartlist.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/version/vek_version.h"
#include "lib/confmgt/unitparse.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Borrowed and never freed here; null before the first install and after dirauth_options_forget.
const dirauth_options_t *global_dirauth_options = nullptr;

// Reachability that takes longer than this to learn delays the first vote
// beyond what the network expects.
constexpr int MAX_TIME_TO_LEARN_REACHABILITY = 2 * 60 * 60;

// Unset per-role version lists inherit RecommendedVersions; the bandwidth
// guarantees must fit the 31-bit bandwidth fields.
int dirauth_options_pre_normalize(void *arg, char **msg_out) {
  auto *options = static_cast<dirauth_options_t *>(arg);
  // Each unset list gets its own copy, so the block never holds one list under two owners. Setting
  // RecommendedVersions alone thereby satisfies the versioning check in dirauth_options_validate.
  if (!options->RecommendedClientVersions)
    options->RecommendedClientVersions =
        config_lines_dup(options->RecommendedVersions);
  if (!options->RecommendedServerVersions)
    options->RecommendedServerVersions =
        config_lines_dup(options->RecommendedVersions);
  // The first guarantee that fails ends the test, so only one message is written.
  if (config_ensure_bandwidth_cap(&options->AuthDirFastGuarantee,
                                  "AuthDirFastGuarantee", msg_out) < 0 ||
      config_ensure_bandwidth_cap(&options->AuthDirGuardBWGuarantee,
                                  "AuthDirGuardBWGuarantee", msg_out) < 0)
    return -1;
  return 0;
}

// MinimalAcceptedServerVersion must parse and must not refuse our own
// version nor any version we recommend to relays.
int check_minimal_accepted_version(const dirauth_options_t *options,
                                   char **msg_out) {
  vek_version_t minimal;
  if (vek_version_parse(options->MinimalAcceptedServerVersion, &minimal) < 0) {
    *msg_out = vek_strdup("Invalid MinimalAcceptedServerVersion");
    return -1;
  }
  vek_version_t ours;
  // A running version that doesn't parse is fatal, not a configuration error, since no option
  // could cause it.
  vek_assert(vek_version_parse(get_version(), &ours) == 0);
  // Strictly less: a minimum equal to the running version passes.
  if (vek_version_compare(&ours, &minimal) < 0) {
    *msg_out = vek_strdup("MinimalAcceptedServerVersion wants to reject the "
                          "version this node is running");
    return -1;
  }
  char *client = format_recommended_version_list(
      options->RecommendedClientVersions, 1);
  vek_free(client);
  char *server = format_recommended_version_list(
      options->RecommendedServerVersions, 1);
  smartlist_t *items = smartlist_new();
  // The pieces are copies, which is why the joined string can be freed before the loop reads them.
  smartlist_split_string(items, server, ",", SPLIT_DROP_EMPTY, 0);
  vek_free(server);
  int r = 0;
  for (const char *item : smartlist_items<const char>(items)) {
    vek_version_t v;
    if (vek_version_parse(item, &v) < 0) {
      // An unparseable entry is only warned about, and the entries after it are still compared.
      log_warn(LD_CONFIG, "Found unparseable version in "
                          "RecommendedServerVersions");
    } else if (vek_version_compare(&v, &minimal) < 0) {
      *msg_out = vek_strdup("MinimalAcceptedServerVersion wants to reject a "
                            "recommended version");
      // Stopping at the first conflict keeps a second message from overwriting, and leaking, the
      // first. Control still reaches the release of the list below.
      r = -1;
      break;
    }
  }
  smartlist_free_all(items);
  return r;
}

int dirauth_options_validate(const void *arg, char **msg_out) {
  const auto *options = static_cast<const dirauth_options_t *>(arg);
  if (options->VersioningAuthoritativeDirectory &&
      (!options->RecommendedClientVersions ||
       !options->RecommendedServerVersions)) {
    *msg_out = vek_strdup(
        "Versioning authoritative dir servers must set "
        "Recommended*Versions.");
    return -1;
  }
  const double fraction = options->AuthDirVoteGuardBwThresholdFraction;
  // Phrased as a negated range test so that NaN, which fails both comparisons, is rejected too.
  // Exactly 0.0 and 1.0 are accepted.
  if (!(fraction >= 0.0 && fraction <= 1.0)) {
    *msg_out = vek_strdup("Guard bandwdith threshold fraction is invalid.");
    return -1;
  }
  if (check_minimal_accepted_version(options, msg_out) < 0)
    return -1;
  // Only a warning: 7200 seconds passes silently, 7201 is logged, and the options are accepted
  // either way.
  if (options->TestingAuthDirTimeToLearnReachability >
      MAX_TIME_TO_LEARN_REACHABILITY) {
    log_warn(LD_CONFIG, "TestingAuthDirTimeToLearnReachability is insanely "
                        "high.");
  }
  return 0;
}

}  // namespace

const config_format_t dirauth_options_fmt = []() constexpr {
  config_format_t fmt = config_block_format<dirauth_options_t>(
      "dirauth_options_t", DIRAUTH_OPTIONS_MAGIC, dirauth_options_vars_);
  fmt.pre_normalize_fn = dirauth_options_pre_normalize;
  fmt.validate_fn = dirauth_options_validate;
  return fmt;
}();

// The previous block is not freed, only no longer pointed to.
int dirauth_set_options(void *block) {
  global_dirauth_options = static_cast<const dirauth_options_t *>(block);
  return 0;
}

void dirauth_options_forget(void) { global_dirauth_options = nullptr; }

// Callers should fetch the pointer anew after an options change instead of keeping it.
const dirauth_options_t *dirauth_get_options(void) {
  vek_assert(global_dirauth_options);
  return global_dirauth_options;
}

bool dirauth_should_reject_requests_under_load(void) {
  return dirauth_get_options()->AuthDirRejectRequestsUnderLoad;
}
