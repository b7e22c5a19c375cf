// Lines a managed transport proxy prints, fed one by one to a client or
// server proxy record (the first byte chooses) as if its child had just
// started. Whatever the lines, the proxy counter stays consistent and
// every proxy and transport is freed.
#include <cstdlib>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/client/managed_proxy.h"
#include "feature/client/transports.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "support/process_options.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  char tmpl[] = "/tmp/vek-fuzz-pt-XXXXXX";
  if (!mkdtemp(tmpl))
    abort();
  or_options_t *options = install_process_options(tmpl);
  options->AvoidDiskWrites = 1;
  if (or_state_load() < 0)
    abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const std::string text = input.text();
  smartlist_t *names = smartlist_new();
  smartlist_add_strdup(names, "plain");
  auto **argv = static_cast<char **>(vek_calloc(2, sizeof(char *)));
  argv[0] = vek_strdup("plain-pt");
  pt_kickstart_proxy(names, argv, input.selector & 1);
  smartlist_free_all(names);
  auto *mp = static_cast<managed_proxy_t *>(
      smartlist_get(managed_proxy_list_get(), 0));
  managed_proxy_set_state(mp, PT_PROTO_WAITING);
  managed_proxy_set_state(mp, PT_PROTO_LAUNCHED);
  size_t start = 0;
  while (start <= text.size() && smartlist_len(managed_proxy_list_get())) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(start, end - start);
    handle_proxy_line(line.c_str(), mp);
    managed_proxy_assert_counter_ok();
    start = end + 1;
  }
  pt_free_all();
  return 0;
}
