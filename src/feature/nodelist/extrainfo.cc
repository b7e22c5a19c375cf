// Extra-info documents: release and the fit with their descriptor.
#include "feature/nodelist/extrainfo.h"

#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/vekcert.h"
#include "lib/malloc/malloc.h"

void extrainfo_free_(extrainfo_t *ei) {
  if (!ei)
    return;
  vek_cert_free(ei->cache_info.signing_key_cert);
  vek_free(ei->cache_info.signed_descriptor_body);
  vek_free(ei->pending_sig);
  vek_free_(ei);
}

int routerinfo_incompatible_with_extrainfo(const crypto_pk_t *, extrainfo_t *,
                                           signed_descriptor_t *,
                                           const char **) {
  return 0;
}
