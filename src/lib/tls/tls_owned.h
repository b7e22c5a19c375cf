// Owning pointers for the temporaries of lib/tls: each releases its object
// with the object's own free function when it goes out of scope. For
// lib/tls only.
#pragma once

#include <memory>

#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/x509_internal.h"

template <auto Free>
struct free_with {
  template <typename T>
  void operator()(T *p) const {
    Free(p);
  }
};

using pk_ptr = std::unique_ptr<crypto_pk_t, free_with<crypto_pk_free_>>;
using x509_ptr = std::unique_ptr<X509, free_with<vek_x509_cert_impl_free_>>;
using cert_ptr =
    std::unique_ptr<vek_x509_cert_t, free_with<vek_x509_cert_free_>>;
using string_ptr = std::unique_ptr<char, free_with<vek_free_>>;
