// Bridge lines, client and server transport plugin lines (checked only,
// nothing is started), TCPProxy lines, and the server transports' listen
// address and options lines.

#include "app/config/config_bridge.h"
#include "app/config/or_options_st.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/relay/transport_config.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const std::string text = input.text();
  // A fresh object for each input, so nothing a parser writes into it carries over to the next
  // run.
  or_options_t options{};
  switch (input.selector % 6) {
    case 0: {
      bridge_line_t *bridge = parse_bridge_line(text.c_str());
      bridge_line_free(bridge);
      break;
    }
    // The last argument depends on selector % 4, not on the case alone: selectors 2 and 14 pass
    // true and 8 passes false, while those of case 1 are odd and so pass false.
    case 1:
    case 2:
      (void)pt_parse_transport_line(&options, text.c_str(), 1, input.selector % 4 == 2);
      break;
    case 4: {
      char *bindaddr =
          get_bindaddr_from_transport_listen_line(text.c_str(), nullptr);
      vek_free(bindaddr);
      break;
    }
    case 5: {
      smartlist_t *options = get_options_from_transport_options_line(
          text.c_str(), nullptr);
      smartlist_free_all(options);
      break;
    }
    // Only remainder 3 gets here. msg starts null so that the free below has a defined pointer
    // even when the parser sets no message.
    default: {
      char *msg = nullptr;
      (void)parse_tcp_proxy_line(text.c_str(), &options, &msg);
      vek_free(msg);
      break;
    }
  }
  return 0;
}
