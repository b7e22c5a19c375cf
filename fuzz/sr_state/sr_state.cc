// The shared-random state file and commit lines, from bytes. The first
// byte picks the parser:
//   even: the rest is an "sr-state" file, loaded at start-up; whatever
//         state results is written, and that file must load back and be
//         written the same way;
//   odd:  the rest is the arguments of one commit line; a commit that
//         parses must re-encode to a line that parses to the same commit.
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/dirauth/shared_random.h"
#include "feature/dirauth/shared_random_state.h"
#include "lib/container/smartlist.h"
#include "lib/fs/files.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/wallclock/approx_time.h"
#include "support/process_options.h"

namespace {

// 2030-01-01 00:00:00 UTC: a fixed clock, so that seeds stay valid.
constexpr time_t kNow = 1893456000;

std::string data_dir;

std::string file_path() { return data_dir + "/sr-state"; }

void remove_data_dir(void) {
  (void)unlink(file_path().c_str());
  (void)rmdir(data_dir.c_str());
}

// The state file as written, without its time-stamped first line.
std::string written_file() {
  char *text = read_file_to_str(file_path().c_str(), 0, nullptr);
  fuzz_require(text != nullptr, "the state file was not written");
  std::string out = text;
  vek_free(text);
  return out.substr(out.find('\n') + 1);
}

// Loads the file as start-up does and writes the state back.
std::string load_and_write() {
  fuzz_require(sr_state_init(0, 1) == 0, "start-up failed");
  sr_state_save();
  std::string out = written_file();
  sr_state_free_all();
  return out;
}

void fuzz_file(const std::string &text) {
  fuzz_require(write_str_to_file(file_path().c_str(), text.c_str(), 0) == 0,
               "cannot write the input");
  const std::string first = load_and_write();
  const std::string second = load_and_write();
  fuzz_require(first == second, "a written state reads back differently");
}

void fuzz_commit(const std::string &text) {
  smartlist_t *args = smartlist_new();
  smartlist_split_string(args, text.c_str(), " ", 0, 0);
  sr_commit_t *c = sr_parse_commit(args);
  smartlist_free_all(args);
  if (!c)
    return;
  std::string line = std::string("1 sha3-256 ") + c->rsa_identity_hex + " " +
                     c->encoded_commit;
  if (c->encoded_reveal[0])
    line += std::string(" ") + c->encoded_reveal;
  smartlist_t *again_args = smartlist_new();
  smartlist_split_string(again_args, line.c_str(), " ", 0, 0);
  sr_commit_t *again = sr_parse_commit(again_args);
  smartlist_free_all(again_args);
  fuzz_require(again != nullptr, "a re-encoded commit does not parse");
  fuzz_require(!memcmp(c->rsa_identity, again->rsa_identity, DIGEST_LEN) &&
                   c->commit_ts == again->commit_ts &&
                   !memcmp(c->hashed_reveal, again->hashed_reveal,
                           DIGEST256_LEN) &&
                   c->reveal_ts == again->reveal_ts &&
                   !memcmp(c->random_number, again->random_number,
                           SR_RANDOM_NUMBER_LEN) &&
                   !strcmp(c->encoded_reveal, again->encoded_reveal),
               "a re-encoded commit parses to another commit");
  sr_commit_free(again);
  sr_commit_free(c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  char tmpl[] = "/tmp/vek-fuzz-sr-XXXXXX";
  if (!mkdtemp(tmpl))
    std::abort();
  data_dir = tmpl;
  std::atexit(remove_data_dir);
  or_options_t *options = install_process_options(data_dir.c_str());
  options->AuthoritativeDirectory = options->V3AuthoritativeDirectory = 1;
  options->V3AuthVotingInterval = 3600;
  update_approx_time(kNow);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  if (input.selector % 2 == 0)
    fuzz_file(input.text());
  else
    fuzz_commit(input.text());
  return 0;
}
