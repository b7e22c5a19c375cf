// Fuzzes the parsing of a consensus request as a client sends it: the text
// after "/vek/status-vote/current/consensus" up to the first newline, then
// the request head. A diff named in the URL is the only base; the wanted
// signers are the URL's tail; the signer check holds for any list; a
// request line that parses gives a URL under "/vek/".
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/dircache/consensus_request.h"
#include "feature/dircache/dirserv_internal.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "support/siphash_key.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  test_install_siphash_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz_bug_guard guard;
  const std::string input(reinterpret_cast<const char *>(data), size);
  if (input.find('\0') != std::string::npos) return 0;
  const size_t nl = input.find('\n');
  const std::string url = "/vek/status-vote/current/consensus" +
                          input.substr(0, nl);
  const std::string headers =
      nl == std::string::npos ? "" : input.substr(nl + 1);

  char *normalised = nullptr;
  if (parse_dir_request_url(headers.c_str(), &normalised) == 0) {
    fuzz_require(!strncmp(normalised, "/vek/", 5), "a URL under /vek/");
    vek_free(normalised);
  }

  consensus_request_t req;
  const int r = parse_consensus_request(url.c_str(), headers.c_str(), &req);
  fuzz_require(r == 0 || r == -1, "0 or -1");
  if (r < 0) return 0;
  fuzz_require(req.flavor == 0 || req.flavor == 1, "a known flavour");
  if (req.diff_required)
    fuzz_require(req.diff_from.size() == 1, "a URL diff is the only base");
  // An empty list borrows nothing.
  fuzz_require(req.want_fps.empty() ||
                   (req.want_fps.data() >= url.data() &&
                    req.want_fps.data() + req.want_fps.size() <=
                        url.data() + url.size()),
               "the signers are part of the URL");

  smartlist_t *signers = smartlist_new();
  smartlist_add_strdup(signers, "AABBCCDDEEFF00112233445566778899AABBCCDD");
  smartlist_add_strdup(signers, "");
  (void)client_likes_consensus_signers(req.want_fps, signers);
  fuzz_require(client_likes_consensus_signers("", signers),
               "no wanted signers is always liked");
  smartlist_free_all(signers);
  return 0;
}
