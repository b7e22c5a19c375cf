// The filter that sends the records of one flush in one write(); see
// tls_record_batch.cc. For lib/tls and its tests only.
#pragma once

#include <openssl/bio.h>

#include <cstddef>

// A batching filter pushed in front of SOCKET_BIO (the chain's head), or
// null. Freeing the head frees the filter alone.
BIO *tls_record_batch_new(BIO *socket_bio);
// Whether BIO is such a filter.
bool tls_record_batch_is(BIO *bio);
// While HOLD, records written through BIO are kept (up to 64 KB); the next
// record written without it leaves with them. Ignored for other BIOs.
void tls_record_batch_hold(BIO *bio, bool hold);
// Bytes BIO keeps and has not yet written (0 for other BIOs).
size_t tls_record_batch_kept(BIO *bio);
