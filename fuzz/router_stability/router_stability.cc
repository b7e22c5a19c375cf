// The relay stability file ("router-stability"), read from bytes at a
// fixed time. What loads is written again; that text must load, and
// writing what it loaded must give the same text.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/config/config.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/stats/rephist.h"
#include "support/process_options.h"

namespace {

// Loading and writing both use this one time, so texts written in different rounds can be
// compared.
constexpr time_t kLoadedAt = 1797330118;
std::string data_dir;  // ours; removed at exit

std::string stability_file() { return data_dir + "/router-stability"; }

// The file goes first, because rmdir removes only an empty directory.
void remove_data_dir() {
  unlink(stability_file().c_str());
  rmdir(data_dir.c_str());
}

// A file that cannot be opened gives an empty string.
std::string slurp(const std::string &path) {
  std::string out;
  if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
      out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

void put(const std::string &path, const uint8_t *data, size_t size) {
  // Opening for writing truncates the file, so nothing of an earlier, longer input remains behind
  // a shorter one.
  std::FILE *f = std::fopen(path.c_str(), "wb");
  fuzz_require(f != nullptr, "cannot write the stability file");
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

// Forgets the history, loads the file at kLoadedAt; 0 or -1.
int load_fresh(void) {
  // Without this reset, a second load would start from the history already in memory, and the
  // round trip would not depend on the file alone.
  rep_hist_free_all();
  rep_hist_init();
  return rep_hist_load_mtbf_data(kLoadedAt);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/vek-fuzz-stability.XXXXXX";
  fuzz_require(mkdtemp(dir) != nullptr, "cannot make a temporary directory");
  // Set before the handler is registered, since remove_data_dir builds its paths from it.
  data_dir = dir;
  std::atexit(remove_data_dir);
  install_process_options(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  put(stability_file(), data, size);
  if (load_fresh() < 0)
    return 0;
  fuzz_require(rep_hist_record_mtbf_data(kLoadedAt, 0) == 0,
               "a loaded history cannot be written");
  const std::string written = slurp(stability_file());
  fuzz_require(load_fresh() == 0, "a written history does not load");
  fuzz_require(rep_hist_record_mtbf_data(kLoadedAt, 0) == 0,
               "a reloaded history cannot be written");
  // Read before the next writing, which goes to the same path and replaces this text.
  const std::string again = slurp(stability_file());
  fuzz_require(load_fresh() == 0, "a rewritten history does not load");
  fuzz_require(rep_hist_record_mtbf_data(kLoadedAt, 0) == 0,
               "a reloaded history cannot be written");
  fuzz_require(slurp(stability_file()) == again,
               "a written history reads back differently");
  (void)written;
  rep_hist_free_all();
  return 0;
}
