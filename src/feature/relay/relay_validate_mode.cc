// The relay's role checks: onion services beside a relay, bridges and
// their DirPort, directory caching and memory, the declared family and
// family keys, constrained sockets.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/config/config_validate.h"
#include "app/config/or_options_st.h"
#include "core/or/policy/exit_policy.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/nickname.h"
#include "feature/relay/relay_validate.h"
#include "feature/relay/relay_validate_internal.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/meminfo/meminfo.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"

namespace {

// Below this much memory a directory cache is not recommended.
constexpr uint64_t kDirCacheMinMemory = 300u << 20;

// Speaks up only when a relay also has at least one onion service and those services are meant to
// be anonymous. It never rejects.
void warn_about_onion_services(const or_options_t *options) {
  if (!server_mode(options) || !count_onion_services(options) ||
      hs_service_non_anonymous_mode_enabled(options))
    return;
  log_warn(LD_CONFIG,
           "Vek is currently configured as a relay and a hidden service. "
           "That's not very secure: you should probably run your hidden "
           "service in a separate Vek process, at least -- see the project's "
           "issue tracker on relays that host hidden services.");
}

// The bridge combinations. 0, or -1 with a message.
int check_bridge(or_options_t *options, char **msg) {
  // Done first, because clearing the flag changes the later checks: a bridge no longer meets the
  // DirPort and DirCache conflict below, nor the constrained sockets warning at the end of
  // options_validate_relay_mode. The lines and the flag are dropped together so that they agree.
  if (options->BridgeRelay && options->DirPort_set) {
    log_warn(LD_CONFIG,
             "Can't set a DirPort on a bridge relay; disabling DirPort");
    config_free_lines(options->DirPort_lines);
    options->DirPort_set = 0;
  }
  // Only a relay that is not a bridge can fail here, since a bridge has just lost its DirPort. A
  // bridge without DirCache gets its own message below.
  if (options->DirPort_set && !options->DirCache)
    return validation_error(
        msg,
        "DirPort configured but DirCache disabled. DirPort requires "
        "DirCache.");
  if (!options->BridgeRelay)
    return 0;
  if (!options->DirCache)
    return validation_error(msg,
                            "We're a bridge but DirCache is disabled. "
                            "BridgeRelay requires DirCache.");
  if (!options->ORPort_set)
    return validation_error(msg,
                            "BridgeRelay is 1, ORPort is not set. This is "
                            "an invalid combination.");
  // Any ExitRelay value but 0 counts, provided the exit policy options differ from the defaults.
  // The bridge still starts.
  if (options->ExitRelay != 0 && !policy_using_default_exit_options(options))
    log_warn(LD_CONFIG,
             "BridgeRelay is 1, but ExitRelay is 1 or an ExitPolicy is "
             "configured. Vek will start, but it will not function as an "
             "exit relay.");
  return 0;
}

void warn_about_memory(const or_options_t *options) {
  if (!server_mode(options))
    return;
  size_t total = 0;
  // The configured queue limit stands in when the system's total memory cannot be read, so the
  // comparison below always has a value.
  uint64_t memory = options->MaxMemInQueues_;
  if (get_total_system_memory(&total) == 0)
    memory = total;
  // Turns the byte limit back into megabytes for the messages: 300 shifted left by 20 is 314572800
  // bytes, and shifting right gives 300 again.
  const int threshold_mb = int(kDirCacheMinMemory >> 20);
  // Exactly 300 MB counts as enough. With less, a cache is warned about its memory; with that much
  // or more, a relay that turned caching off is told what it gives up.
  if (options->DirCache && memory < kDirCacheMinMemory) {
    if (options->BridgeRelay)
      log_warn(LD_CONFIG,
               "Running a Bridge with less than %d MB of memory is not "
               "recommended.",
               threshold_mb);
    else
      log_warn(LD_CONFIG,
               "Being a directory cache (default) with less than %d MB of "
               "memory is not recommended and may consume most of the "
               "available resources. Consider disabling this functionality "
               "by setting the DirCache option to 0.",
               threshold_mb);
  } else if (!options->DirCache && memory >= kDirCacheMinMemory) {
    log_warn(LD_CONFIG,
             "DirCache is disabled and we are configured as a "
             "relay. We will not become a Guard.");
  }
}

// ENTRY as a family member: a nickname as written, or a hex digest with
// its "$". Empty when it is neither.
std::string normalize_family_entry(const char *entry) {
  // Nicknames are tried first. A fingerprint of 40 hex digits is too long for a nickname of at
  // most 19 characters, so the two forms cannot be confused.
  if (is_legal_nickname(entry))
    return entry;
  // The "$" is added only when missing, so a digest written with or without it ends up in the same
  // form.
  const std::string hex = entry[0] == '$' ? entry : std::string("$") + entry;
  return is_legal_hexdigest(hex.c_str()) ? hex : std::string();
}

// Fills MyFamily_ with one line per family member. 0, or -1 with a message.
int normalize_my_family(or_options_t *options, char **msg) {
  // MyFamily keeps what the operator wrote, while MyFamily_ is rebuilt from it with one checked
  // member per line. Without a MyFamily there is nothing to do and MyFamily_ is not touched.
  if (!options->MyFamily)
    return 0;
  if (options->BridgeRelay)
    log_warn(LD_CONFIG,
             "Listing a family for a bridge relay is not supported: it can "
             "reveal bridge fingerprints to censors. You should also make "
             "sure you aren't listing this bridge's fingerprint in any other "
             "MyFamily.");
  if (!options->ContactInfo)
    log_warn(LD_CONFIG,
             "MyFamily is set but ContactInfo is not configured. ContactInfo "
             "should always be set when MyFamily option is too.");
  // Old results go first, so that checking the same options again does not list each member twice.
  config_free_lines(options->MyFamily_);
  smartlist_t *entries = smartlist_new();
  // Several lines add up to one list: "a, b" on one line and "c" on the next give three members.
  // Spaces are trimmed and empty pieces, as from a trailing comma, are dropped.
  for (const config_line_t *l = options->MyFamily; l; l = l->next)
    smartlist_split_string(entries, l->value, ",",
                           SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY, 0);
  int r = 0;
  for (const char *entry : smartlist_items<const char>(entries)) {
    const std::string member = normalize_family_entry(entry);
    // One bad entry rejects the whole family. The loop is left with break rather than return so
    // that the entries are still freed, and the message is built first because it quotes the
    // entry. Members before the bad one stay in MyFamily_.
    if (member.empty()) {
      r = validation_errorf(msg, "Invalid nickname '%s' in %s line", entry,
                            "MyFamily");
      break;
    }
    config_line_append(&options->MyFamily_, "MyFamily", member.c_str());
  }
  smartlist_free_all(entries);
  return r;
}

// Fills FamilyIds_ and AllFamilyIdsExpected_. 0, or -1 with a message.
int parse_family_ids(or_options_t *options, char **msg) {
  smartlist_free_all(options->FamilyIds_);
  options->AllFamilyIdsExpected_ = 0;
  for (const config_line_t *l = options->FamilyId; l; l = l->next) {
    // The "*" sets only the flag and adds no key. It may stand beside real keys on other lines.
    if (!strcmp(l->value, "*")) {
      options->AllFamilyIdsExpected_ = 1;
      continue;
    }
    // The key is decoded only to prove that the text is valid; what gets stored is a copy of the
    // base64 text.
    ed25519_public_key_t key;
    if (ed25519_public_from_base64(&key, l->value) < 0)
      return validation_errorf(msg, "Invalid FamilyId %s", l->value);
    // The list is made at the first real key, so a configuration with only "*" creates none.
    if (!options->FamilyIds_)
      options->FamilyIds_ = smartlist_new();
    smartlist_add(options->FamilyIds_, vek_strdup(l->value));
  }
  return 0;
}

}  // namespace

// The bridge check runs early because it may switch DirPort off, and the last warning here reads
// that flag. Warnings given before a failure have already been logged when -1 is returned.
int options_validate_relay_mode(const or_options_t *, or_options_t *options,
                                char **msg) {
  *msg = nullptr;
  warn_about_onion_services(options);
  if (check_bridge(options, msg) < 0)
    return -1;
  warn_about_memory(options);
  if (normalize_my_family(options, msg) < 0 ||
      parse_family_ids(options, msg) < 0)
    return -1;
  if (options->ConstrainedSockets && options->DirPort_set)
    log_warn(LD_CONFIG,
             "You have requested constrained socket buffers while also "
             "serving directory entries via DirPort.  It is strongly "
             "suggested that you disable serving directory requests when "
             "system TCP buffer resources are scarce.");
  return 0;
}
