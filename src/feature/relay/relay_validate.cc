// The relay's identity, publishing, padding and key-lifetime checks.
#include "feature/relay/relay_validate.h"

#include <strings.h>

#include <cstring>

#include "app/config/config_validate.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/dirinfo_type.h"
#include "feature/nodelist/nickname.h"
#include "feature/relay/relay_publish.h"
#include "feature/relay/relay_validate_internal.h"
#include "feature/relay/routermode.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/osinfo/uname.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

// Names accepted without a warning, compared without regard to case. A name outside this list is
// still allowed if it is well formed, so adding an entry only silences the warning.
constexpr const char *kBridgeDistributionMethods[] = {"none", "any", "https",
                                                      "email", "settings"};

// The warning a retired or misplaced PublishServerDescriptor value gets,
// or null.
const char *publish_value_warning(const char *value) {
  if (!strcasecmp(value, "v1"))
    return "PublishServerDescriptor v1 has no effect, because there are no v1 "
           "directory authorities anymore.";
  if (!strcasecmp(value, "v2"))
    return "PublishServerDescriptor v2 has no effect, because there are no v2 "
           "directory authorities anymore.";
  if (!strcasecmp(value, "hidserv"))
    return "PublishServerDescriptor hidserv is invalid. See "
           "PublishHidServDescriptors.";
  return nullptr;
}

// True when a list of several values includes the lone-only "0" or "1".
bool mixes_zero_or_one(const smartlist_t *values) {
  // A single element is the proper use of "0" or "1", so a list of one gives false whatever it
  // holds. For example "1" gives false and "1,v3" gives true.
  const int n = values ? smartlist_len(values) : 0;
  if (n < 2)
    return false;
  for (int i = 0; i < n; ++i) {
    const char *v = static_cast<const char *>(smartlist_get(values, i));
    if (!strcmp(v, "0") || !strcmp(v, "1"))
      return true;
  }
  return false;
}

// 0, or -1 with a message for a BridgeDistribution value.
int check_bridge_distribution(const or_options_t *options, char **msg) {
  const char *value = options->BridgeDistribution;
  if (!value)
    return 0;
  // The value does not matter here: without BridgeRelay even "none" is rejected.
  if (!options->BridgeRelay)
    return validation_error(msg,
                            "You set BridgeDistribution, but you didn't set "
                            "BridgeRelay!");
  for (const char *method : kBridgeDistributionMethods) {
    if (!strcasecmp(value, method))
      return 0;
  }
  // An unlisted name only has to be letters, digits, "-" or "_". So "my-pool_2" passes with the
  // warning below, while "my pool" is rejected for its space.
  for (const char *c = value; *c; ++c) {
    if (!vek_isalnum(*c) && *c != '-' && *c != '_')
      return validation_error(msg, "Invalid BridgeDistribution value.");
  }
  log_warn(LD_CONFIG,
           "Unrecognized BridgeDistribution value %s. I'll assume you know "
           "what you are doing...",
           value);
  return 0;
}

}  // namespace

int options_validate_relay_os(const or_options_t *, or_options_t *options,
                              char **msg) {
  *msg = nullptr;
  if (!server_mode(options))
    return 0;
  const char *uname = get_uname();
  for (const char *old : {"Windows 95", "Windows 98", "Windows Me"}) {
    // A prefix match, because the system string may carry more text after the name. The first
    // match ends the loop, so there is one warning at most, and it never rejects the options.
    if (!strcmpstart(uname, old)) {
      log_warn(LD_CONFIG,
               "Vek is running as a server, but you are running %s; this "
               "probably won't work. See the relay operator documentation "
               "for details.",
               uname);
      break;
    }
  }
  return 0;
}

int options_validate_relay_info(const or_options_t *, or_options_t *options,
                                char **msg) {
  *msg = nullptr;
  // A nickname that was set is checked in every role, client or relay. The check runs before the
  // default is filled in, so a null nickname is not an error.
  if (options->Nickname && !is_legal_nickname(options->Nickname)) {
    return validation_errorf(
        msg,
        "Nickname '%s', nicknames must be between 1 and 19 characters "
        "inclusive, and must contain only the characters [a-zA-Z0-9].",
        options->Nickname);
  }
  if (server_mode(options)) {
    // The default is copied to the heap rather than pointed at, so the field can be freed or
    // replaced like other allocated strings.
    if (!options->Nickname)
      options->Nickname = vek_strdup("Unnamed");
    if (!options->ContactInfo) {
      log_warn(LD_CONFIG,
               "Your ContactInfo config option is not set. Please strongly "
               "consider setting it, so we can contact you if your relay is "
               "misconfigured, end-of-life, or something else goes wrong. It "
               "is also possible that your relay might get rejected from the "
               "network due to a missing valid contact address.");
    }
  }
  // Unlike the warning above, this applies outside server mode too. A null ContactInfo skips it,
  // which also keeps strlen from being called on null.
  if (options->ContactInfo &&
      !string_is_utf8(options->ContactInfo, strlen(options->ContactInfo)))
    return validation_error(msg, "ContactInfo config option must be UTF-8.");
  return 0;
}

int options_validate_publish_server(const or_options_t *, or_options_t *options,
                                    char **msg) {
  *msg = nullptr;
  const smartlist_t *values = options->PublishServerDescriptor;
  const int n = values ? smartlist_len(values) : 0;
  // The warnings come before parsing, so the operator still hears about a retired value when a
  // later element makes the whole list invalid.
  for (int i = 0; i < n; ++i) {
    const char *warning = publish_value_warning(
        static_cast<const char *>(smartlist_get(values, i)));
    if (warning)
      log_warn(LD_CONFIG, "%s", warning);
  }
  dirinfo_type_t kinds = NO_DIRINFO;
  if (relay_parse_publish_kinds(values, options->BridgeRelay, &kinds) < 0)
    return validation_error(msg,
                            "Unrecognized value in PublishServerDescriptor");
  // Stored before the combination check below, so the field may already have changed when this
  // function returns -1. Options that fail here must not be put to use.
  options->publish_dirinfo_kinds = unsigned(kinds);
  // The v3 kind may not go together with a bridge role or the bridge kind. A bridge with "1" gets
  // only BRIDGE_DIRINFO and passes, and a bridge with "v3" is rejected. A relay that is not a
  // bridge may use "bridge" alone, but not "v3,bridge".
  if ((options->BridgeRelay || (kinds & BRIDGE_DIRINFO)) &&
      (kinds & V3_DIRINFO))
    return validation_error(msg,
                            "Bridges are not supposed to publish router "
                            "descriptors to the directory authorities. Please "
                            "correct your PublishServerDescriptor line.");
  if (check_bridge_distribution(options, msg) < 0)
    return -1;
  // Static, so the warning appears once per process and not again each time new options are
  // checked. It needs no lock because these checks run on the main thread only.
  static bool warned_mixed_list = false;
  if (mixes_zero_or_one(values) && !warned_mixed_list) {
    warned_mixed_list = true;
    log_warn(LD_CONFIG,
             "You have passed a list of multiple arguments to the "
             "PublishServerDescriptor option that includes 0 or 1. 0 or 1 "
             "should only be used as the sole argument. This configuration "
             "will be rejected in a future release.");
  }
  return 0;
}

int options_validate_relay_padding(const or_options_t *, or_options_t *options,
                                   char **msg) {
  *msg = nullptr;
  // The padding options are restricted for relays only; a client may set them freely. The checks
  // stop at the first violation, so the message names one option even when several are wrong.
  if (!server_mode(options))
    return 0;
  // The value -1 stands for "auto" in this field, so an explicit 0 or 1 is refused alike.
  if (options->ConnectionPadding != -1)
    return validation_error(
        msg, "Relays must use 'auto' for the ConnectionPadding setting.");
  if (options->ReducedConnectionPadding)
    return validation_error(msg,
                            "Relays cannot set ReducedConnectionPadding. ");
  if (!options->CircuitPadding)
    return validation_error(msg, "Relays cannot set CircuitPadding to 0. ");
  if (options->ReducedCircuitPadding)
    return validation_error(msg, "Relays cannot set ReducedCircuitPadding. ");
  return 0;
}

// Runs in every role, since there is no server_mode test. A lifetime of exactly twice the slop
// passes: with a slop of 3600 seconds, 7200 is accepted and 7199 is too short.
int options_validate_relay_testing(const or_options_t *, or_options_t *options,
                                   char **msg) {
  *msg = nullptr;
  // Each lifetime must outlast two of the slop named here: the pairs are
  // crossed, as the options have always been checked.
  if (options->SigningKeyLifetime < 2 * options->TestingSigningKeySlop)
    return validation_error(msg, "SigningKeyLifetime is too short.");
  if (options->TestingLinkCertLifetime < 2 * options->TestingAuthKeySlop)
    return validation_error(msg, "LinkCertLifetime is too short.");
  if (options->TestingAuthKeyLifetime < 2 * options->TestingLinkKeySlop)
    return validation_error(msg, "TestingAuthKeyLifetime is too short.");
  return 0;
}
