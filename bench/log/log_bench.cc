// The logger's costs against the raw calls they wrap: a filtered debug
// message (the common case on a relay) must cost a load and a compare, and
// a delivered line one formatting pass and one write.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <benchmark/benchmark.h>

#include "lib/log/log.h"
#include "lib/string/printf.h"

namespace {

// Logging to /dev/null at notice, so that debug is filtered.
class LogFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State &) override {
    init_logging(1);
    log_severity_list_t sev;
    set_log_severity_config(LOG_NOTICE, LOG_ERR, &sev);
    add_file_log(&sev, "/dev/null", open("/dev/null", O_WRONLY));
  }
  void TearDown(const benchmark::State &) override { logs_free_all(); }
};

BENCHMARK_F(LogFixture, FilteredDebug)(benchmark::State &state) {
  int n = 0;
  for (auto _ : state)
    log_debug(LD_NET, "value %d", ++n);
  benchmark::DoNotOptimize(n);
}

BENCHMARK_F(LogFixture, DeliveredNotice)(benchmark::State &state) {
  int n = 0;
  for (auto _ : state)
    log_notice(LD_NET, "value %d of %s", ++n, "something");
}

// The raw equivalent of a delivered line: a time stamp, one format, one
// write.
void RawSnprintfWrite(benchmark::State &state) {
  int fd = open("/dev/null", O_WRONLY);
  char buf[10240];
  int n = 0;
  for (auto _ : state) {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    size_t len = strftime(buf, sizeof(buf), "%b %d %H:%M:%S.000 [notice] ",
                          &tm);
    int r = snprintf(buf + len, sizeof(buf) - len, "value %d of %s\n", ++n,
                     "something");
    benchmark::DoNotOptimize(write(fd, buf, len + static_cast<size_t>(r)));
  }
  close(fd);
}
BENCHMARK(RawSnprintfWrite);

void VekSnprintf(benchmark::State &state) {
  char buf[64];
  int n = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(vek_snprintf(buf, sizeof(buf), "%d:%s", ++n, "x"));
}
BENCHMARK(VekSnprintf);

void RawSnprintf(benchmark::State &state) {
  char buf[64];
  int n = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(snprintf(buf, sizeof(buf), "%d:%s", ++n, "x"));
}
BENCHMARK(RawSnprintf);

}  // namespace
