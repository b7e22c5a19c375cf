// The one-shot commands need the key and configuration modules, which this
// build does not have yet: each reports that and fails.
#include "app/main/oneshot.h"

#include <cstdio>

namespace {

int not_available(const char *option) {
  fprintf(stderr, "%s is not available in this build of vek yet.\n", option);
  return -1;
}

}  // namespace

int do_list_fingerprint(const or_options_t *) {
  return not_available("--list-fingerprint");
}
int do_hash_password(const or_options_t *) {
  return not_available("--hash-password");
}
int do_verify_config(const or_options_t *) {
  return not_available("--verify-config");
}
int do_dump_config(const or_options_t *) {
  return not_available("--dump-config");
}
int do_keygen(const or_options_t *) { return not_available("--keygen"); }
int do_keygen_family(const or_options_t *) {
  return not_available("--keygen-family");
}
int do_key_expiration(const or_options_t *) {
  return not_available("--key-expiration");
}
