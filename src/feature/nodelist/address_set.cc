/*
 * Wraps a Bloom filter for network addresses. address_set_new draws a random key and passes it to
 * the filter with addr_hash, which rebuilds the siphash key from those bytes each time it hashes
 * an item. Adding and lookup both use vek_addr_t, so IPv4 integers are converted first.
 */
#include "feature/nodelist/address_set.h"

#include "ext/siphash/siphash.h"
#include "lib/crypt_ops/crypto_rand.h"

namespace {

uint64_t addr_hash(const uint8_t *key16, const void *item) {
  const sipkey key = sipkey_from_bytes(key16);
  return vek_addr_keyed_hash(&key, static_cast<const vek_addr_t *>(item));
}

}  // namespace

address_set_t *address_set_new(int max_addresses_guess) {
  uint8_t key[BLOOMFILT_KEY_LEN];
  crypto_rand(reinterpret_cast<char *>(key), sizeof(key));
  return bloomfilt_new(max_addresses_guess, addr_hash, key);
}

void address_set_add(address_set_t *set, const vek_addr_t *addr) {
  bloomfilt_add(set, addr);
}

void address_set_add_ipv4h(address_set_t *set, uint32_t addr) {
  vek_addr_t a;
  vek_addr_from_ipv4h(&a, addr);
  address_set_add(set, &a);
}

bool address_set_probably_contains(const address_set_t *set,
                                   const vek_addr_t *addr) {
  return bloomfilt_probably_contains(set, addr);
}
