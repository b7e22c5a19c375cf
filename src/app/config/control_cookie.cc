/*
 * Keeps one random control-port cookie in file-level state: a buffer and a flag saying whether
 * that buffer counts. init_cookie_authentication fills both, and readers get the buffer only while
 * the flag is set. Clearing the flag alone is enough to hide a cookie, and the next enabled call
 * then makes a new one.
 */
#include "app/config/control_cookie.h"

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "lib/malloc/malloc.h"

namespace {
uint8_t *authentication_cookie = nullptr;
bool authentication_cookie_is_set = false;
}  // namespace

char *get_controller_cookie_file_name(void) {
  const or_options_t *options = get_options();
  if (options->CookieAuthFile && options->CookieAuthFile[0])
    return vek_strdup(options->CookieAuthFile);
  return get_datadir_fname("control_auth_cookie");
}

int init_control_cookie_authentication(int enabled) {
  if (!enabled) {
    authentication_cookie_is_set = false;
    return 0;
  }
  char *fname = get_controller_cookie_file_name();
  const int r = init_cookie_authentication(
      fname, "", 0, AUTHENTICATION_COOKIE_LEN,
      get_options()->CookieAuthFileGroupReadable, &authentication_cookie,
      &authentication_cookie_is_set);
  vek_free(fname);
  return r;
}

const uint8_t *get_control_auth_cookie(void) {
  return authentication_cookie_is_set ? authentication_cookie : nullptr;
}

void control_cookie_free_all(void) {
  // The wipe comes before the free because the bytes cannot be reached afterwards.
  if (authentication_cookie)
    memwipe(authentication_cookie, 0, AUTHENTICATION_COOKIE_LEN);
  vek_free(authentication_cookie);
  authentication_cookie_is_set = false;
}
