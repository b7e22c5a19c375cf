#include "feature/relay/ext_orport.h"

#include "app/config/or_options_st.h"
#include "core/or/or_connection_st.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

char *get_ext_or_auth_cookie_file_name(const or_options_t *options) {
  const char *configured = options->ExtORPortCookieAuthFile;
  if (configured && *configured)
    return vek_strdup(configured);
  if (!options->DataDirectory_)
    return nullptr;
  char *fname = nullptr;
  vek_asprintf(&fname, "%s/extended_orport_auth_cookie",
               options->DataDirectory_);
  return fname;
}

int connection_ext_or_process_inbuf(or_connection_t *) { return 0; }

int connection_ext_or_finished_flushing(or_connection_t *) { return 0; }

int connection_ext_or_start_auth(or_connection_t *conn) {
  conn->base_.state = EXT_OR_CONN_STATE_AUTH_WAIT_AUTH_TYPE;
  return 0;
}
