// Owning pointers for the temporaries of lib/tls: each releases its object
// with the object's own free function when it goes out of scope. For
// lib/tls only.
#pragma once

#include <memory>

#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/tls/x509_internal.h"

using pk_ptr = std::unique_ptr<crypto_pk_t, free_with<crypto_pk_free_>>;
using x509_ptr = std::unique_ptr<X509, free_with<vek_x509_cert_impl_free_>>;
using cert_ptr =
    std::unique_ptr<vek_x509_cert_t, free_with<vek_x509_cert_free_>>;
