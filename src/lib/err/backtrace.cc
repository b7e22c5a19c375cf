// Backtrace capture (glibc execinfo) and the crash handler.
#include "lib/err/backtrace.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/err/vekerr.h"

namespace {

constexpr int kMaxDepth = 256;

pthread_mutex_t cb_buf_mutex = PTHREAD_MUTEX_INITIALIZER;
void *cb_buf[kMaxDepth];
char bt_version[128] = "";

constexpr int kTrapSignals[] = {SIGSEGV, SIGILL, SIGFPE,
                                SIGBUS,  SIGSYS, SIGIO};

// The shared frame buffer when its mutex is free, else a caller-provided
// array: a crashing or failing thread must never wait for another thread
// (or for itself) to finish a capture.
class FrameBuffer {
 public:
  explicit FrameBuffer(void **fallback)
      : locked_(pthread_mutex_trylock(&cb_buf_mutex) == 0),
        frames_(locked_ ? cb_buf : fallback) {
    memset(frames_, 0, sizeof(void *) * kMaxDepth);
  }
  ~FrameBuffer() {
    memset(frames_, 0, sizeof(void *) * kMaxDepth);
    if (locked_)
      pthread_mutex_unlock(&cb_buf_mutex);
  }
  FrameBuffer(const FrameBuffer &) = delete;
  FrameBuffer &operator=(const FrameBuffer &) = delete;

  int capture() { return backtrace(frames_, kMaxDepth); }
  void **frames() { return frames_; }

 private:
  bool locked_;
  void **frames_;
};

void write_frames_to_error_fds(void **frames, int depth) {
  const int *fds;
  int n_fds = vek_log_get_sigsafe_err_fds(&fds);
  for (int i = 0; i < n_fds; ++i)
    backtrace_symbols_fd(frames, depth, fds[i]);
}

// The instruction pointer of the interrupted context, or null where this
// processor's context record is not known.
void *interrupted_instruction_pointer(void *ucontext) {
  auto *uc = static_cast<ucontext_t *>(ucontext);
#if defined(__x86_64__)
  return reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void *>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

void crash_handler(int sig, siginfo_t *, void *ucontext) {
  void *local_frames[kMaxDepth];
  {
    FrameBuffer buf(local_frames);
    int depth = buf.capture();
    // Frames 0 and 1 are this handler and the signal trampoline; the third
    // is where the fault happened.
    if (depth > 2) {
      if (void *ip = interrupted_instruction_pointer(ucontext))
        buf.frames()[2] = ip;
    }
    char signum[16];
    format_dec_number_sigsafe(uint64_t(sig), signum, sizeof(signum));
    vek_log_err_sigsafe(bt_version, " died: Caught signal ", signum, "\n",
                        nullptr);
    write_frames_to_error_fds(buf.frames(), depth);
  }
  vek_raw_abort_();
}

int install_crash_handler(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = crash_handler;
  sa.sa_flags = SA_SIGINFO;
  sigfillset(&sa.sa_mask);
  int rv = 0;
  for (int sig : kTrapSignals) {
    if (sigaction(sig, &sa, nullptr) < 0)
      rv = -errno;
  }
  return rv;
}

// The first capture loads the unwinder; do it now, outside any handler.
void warm_up_backtrace(void) {
  void *local_frames[kMaxDepth];
  FrameBuffer buf(local_frames);
  int depth = buf.capture();
  free(backtrace_symbols(buf.frames(), depth));
}

}  // namespace

void log_backtrace_impl(int severity, log_domain_mask_t domain,
                        const char *msg, vek_log_function_t logger) {
  void *local_frames[kMaxDepth];
  FrameBuffer buf(local_frames);
  int depth = buf.capture();
  char **symbols = backtrace_symbols(buf.frames(), depth);
  logger(severity, domain, "%s: %s. Stack trace:", bt_version, msg);
  if (!symbols) {
    logger(severity, domain, "    Unable to generate backtrace.");
    return;
  }
  for (int i = 0; i < depth; ++i)
    logger(severity, domain, "    %s", symbols[i]);
  free(symbols);
}

void dump_stack_symbols_to_error_fds(void) {
  void *local_frames[kMaxDepth];
  FrameBuffer buf(local_frames);
  int depth = buf.capture();
  write_frames_to_error_fds(buf.frames(), depth);
}

int configure_backtrace_handler(const char *full_version) {
  char version[128];
  int snp_rv = full_version
                   ? snprintf(version, sizeof(version), "Vek %s", full_version)
                   : snprintf(version, sizeof(version), "Vek");
  raw_assert(snp_rv < (int)sizeof(version));
  raw_assert(snp_rv >= 0);
  memcpy(bt_version, version, size_t(snp_rv) + 1);

  int rv = install_crash_handler();
  warm_up_backtrace();
  return rv;
}

void clean_up_backtrace_handler(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_DFL;
  sigfillset(&sa.sa_mask);
  for (int sig : kTrapSignals)
    (void)sigaction(sig, &sa, nullptr);
}

const char *get_vek_backtrace_version(void) { return bt_version; }
