// Counts every allocation OpenSSL makes in this process, for tests and
// benchmarks that check a path allocates nothing. Including this header
// installs the counting functions from a constructor, before the library
// can allocate; include it in one file of a program, and do not combine it
// with anything else that replaces OpenSSL's allocator. Header-only; link
// OpenSSL::Crypto.
#pragma once

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>

namespace openssl_alloc_counter {

inline std::atomic<long> allocations{0};

inline void *counting_malloc(size_t n, const char *, int) {
  ++allocations;
  return malloc(n);
}
inline void *counting_realloc(void *p, size_t n, const char *, int) {
  ++allocations;
  return realloc(p, n);
}
inline void counting_free(void *p, const char *, int) { free(p); }

__attribute__((constructor)) inline void install() {
  CRYPTO_set_mem_functions(counting_malloc, counting_realloc, counting_free);
}

}  // namespace openssl_alloc_counter
