// Supported-group lists of TLS contexts, most preferred first, and the
// curve check of the configured elliptic-curve group.
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <strings.h>

#include "lib/log/log.h"
#include "lib/tls/tls_context_st.h"
#include "lib/tls/vektls.h"

namespace {

struct group_list {
  const char *groups;
  bool needs_3_5;  // syntax or groups that older libraries refuse
};

constexpr group_list kGroupLists[] = {
    {"?*X25519MLKEM768 / ?SecP256r1MLKEM768 / *P-256:?X25519:?P-224", true},
    {"P-256:?X25519:?P-224", true},
    {"P-256:X25519:P-224", false},
    {"P-256:P-224", false},
};

// The highest version number of a 3.4 library.
constexpr unsigned long kLastVersion3_4 = 0x304fffffUL;

bool library_is_at_least_3_5(void) {
  return OpenSSL_version_num() > kLastVersion3_4;
}

}  // namespace

void vek_tls_context_set_groups(SSL_CTX *ctx) {
  static bool have_set_groups = false;
  static bool have_warned = false;
  const bool new_library = library_is_at_least_3_5();
  for (const group_list &list : kGroupLists) {
    if (list.needs_3_5 && !new_library) {
      log_info(LD_NET, "Not trying groups %s because of OpenSSL version.",
               list.groups);
      continue;
    }
    if (SSL_CTX_set1_groups_list(ctx, list.groups)) {
      if (!have_set_groups)
        log_notice(LD_NET, "Set list of supported TLS groups to: %s",
                   list.groups);
      have_set_groups = true;
      return;
    }
    log_fn(have_warned ? LOG_INFO : LOG_WARN, LD_NET,
           "OpenSSL didn't accept group list %s. Maybe upgrade? Or report a "
           "bug?",
           list.groups);
    have_warned = true;
    // The refusal was reported above; its details are not worth a warning.
    tls_log_errors(nullptr, LOG_INFO, LD_NET, "setting TLS groups");
  }
  log_warn(LD_NET,
           "No lists of TLS groups were supported. Using library "
           "defaults");
}

int evaluate_ecgroup_for_tls(const char *ecgroup) {
  int nid;
  if (!ecgroup || !strcasecmp(ecgroup, "P256"))
    nid = NID_X9_62_prime256v1;
  else if (!strcasecmp(ecgroup, "P224"))
    nid = NID_secp224r1;
  else
    return 0;
  EC_GROUP *group = EC_GROUP_new_by_curve_name(nid);
  const int supported = group != nullptr;
  EC_GROUP_free(group);
  return supported;
}
