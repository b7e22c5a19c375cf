// The GET handlers that answer from configuration or a fixed text: the
// front page, robots.txt, the bandwidth file, votes, onion-service
// descriptors and the bridge network status.
#include <sys/stat.h>

#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/proto/http_parse.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dircache/cached_dir_st.h"
#include "feature/dircache/dirserv_internal.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/dirauth/authmode.h"
#include "feature/nodelist/networkstatus_getinfo.h"
#include "feature/relay/relay_config.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

// Votes change every round: caches keep them a minute.
constexpr long kVoteLifetime = 60;

int handle_get_frontpage(dir_connection_t *conn, const get_handler_args_t *) {
  // The page text is borrowed from the relay configuration, so it is not freed here. Null means
  // that no page is configured.
  const char *frontpage = relay_get_dirportfrontpage();
  if (!frontpage) {
    write_short_http_response(conn, 404, "Not found");
    return 0;
  }
  size_t len = strlen(frontpage);
  write_http_response_header_impl(conn, long(len), "text/html", "identity",
                                  nullptr, 1200);
  connection_write_to_buf(frontpage, len, &conn->base_);
  return 0;
}

int handle_get_robots(dir_connection_t *conn, const get_handler_args_t *) {
  static constexpr char robots[] = "User-agent: *\r\nDisallow: /\r\n";
  // The terminating zero must not be counted or sent: the text has 28 characters while sizeof
  // gives 29.
  constexpr size_t len = sizeof(robots) - 1;
  write_http_response_header_impl(conn, long(len), "text/plain", "identity",
                                  nullptr, 86400);
  connection_write_to_buf(robots, len, &conn->base_);
  return 0;
}

// The bandwidth file an authority votes from, as it is on disk.
int handle_get_next_bandwidth(dir_connection_t *conn,
                              const get_handler_args_t *args) {
  log_debug(LD_DIRSERV, "Getting next bandwidth.");
  const char *fname = get_options()->V3BandwidthsFile;
  struct stat st;
  // An unset option and an unreadable file both leave text null and end in the same 404.
  char *text =
      fname ? read_file_to_str(fname, READ_FILE_BINARY | READ_FILE_MISSING_OK,
                               &st)
            : nullptr;
  if (!text) {
    write_short_http_response(conn, 404, "Not found");
    return 0;
  }
  // The length is taken from the stat data filled in by the read, not from strlen, so a zero byte
  // in the file would not cut the answer short.
  const size_t len = size_t(st.st_size);
  const compress_method_t method =
      srv_meth_pref_streaming_first(args->compression_supported);
  // The compressed size is not known until the data has gone through the compressor, so
  // Content-Length is given only for the plain file.
  write_http_response_headers(conn, method == NO_METHOD ? long(len) : -1,
                              method, 1800);
  log_debug(LD_DIRSERV, method == NO_METHOD ? "Not compressing bandwidth file."
                                            : "Compressing bandwidth file.");
  dirserv_start_compressing(conn, method);
  // The final 1 marks this as the last piece, which lets the compressor finish its stream before
  // it is freed.
  connection_dir_buf_add(text, len, conn, 1);
  vek_compress_free(conn->compress_state);
  vek_free(text);
  return 0;
}

// Votes are served by authorities, which keep none here yet.
namespace {

// Texts made on request are compressed on the fly; stored votes are sent
// as they are kept, deflated or plain.
void write_vote_strings(dir_connection_t *conn, const smartlist_t *items,
                        unsigned supported) {
  const compress_method_t method = srv_meth_pref_streaming_first(supported);
  size_t len = 0;
  for (const char *s : smartlist_items<const char>(items))
    len += strlen(s);
  // A rough guess that compression halves the text, used only for the bandwidth check. Strings of
  // 600 and 400 bytes give len 1000 and an estimate of 500, while an uncompressed answer still
  // announces 1000.
  const size_t estimate = method != NO_METHOD ? len / 2 : len;
  // The check has to come before the headers: once "200 OK" is queued, a 503 can no longer be
  // sent.
  if (dirserv_write_is_low(conn, estimate)) {
    write_short_http_response(conn, 503, "Directory busy, try again later");
    return;
  }
  write_http_response_headers(conn, method == NO_METHOD ? long(len) : -1,
                              method, kVoteLifetime);
  dirserv_start_compressing(conn, method);
  const int n = smartlist_len(items);
  for (int i = 0; i < n; ++i) {
    const auto *s = static_cast<const char *>(smartlist_get(items, i));
    // All strings pass through one compressor, so the peer receives a single stream. Only the last
    // string carries the done flag; setting it earlier would end the stream too soon.
    connection_dir_buf_add(s, strlen(s), conn, i == n - 1);
  }
  vek_compress_free(conn->compress_state);
}

// Nothing is compressed here, so zlib is the only compressed form on offer. A peer that accepts
// just zstd gets the plain text.
void write_vote_documents(dir_connection_t *conn, const smartlist_t *docs,
                          unsigned supported) {
  const bool deflate = compression_method_accepted(supported, ZLIB_METHOD);
  size_t len = 0;
  for (const cached_dir_t *d : smartlist_items<const cached_dir_t>(docs))
    len += deflate ? d->compressed_len : d->text_len;
  if (dirserv_write_is_low(conn, len)) {
    write_short_http_response(conn, 503, "Directory busy, try again later");
    return;
  }
  // A total of 0 is announced as unknown, which leaves out the Content-Length line.
  write_http_response_headers(conn, len ? long(len) : -1,
                              deflate ? ZLIB_METHOD : NO_METHOD,
                              kVoteLifetime);
  for (const cached_dir_t *d : smartlist_items<const cached_dir_t>(docs)) {
    if (deflate)
      connection_write_to_buf(d->compressed, d->compressed_len, &conn->base_);
    else
      connection_write_to_buf(d->text, d->text_len, &conn->base_);
  }
}

}  // namespace

int handle_get_status_vote(dir_connection_t *conn,
                           const get_handler_args_t *args) {
  smartlist_t *items = smartlist_new();
  smartlist_t *docs = smartlist_new();
  // The lookup fills items with texts or docs with stored documents, and the list that is not
  // empty decides which writer runs. With both empty the answer is 404.
  dirvote_dirreq_get_status_vote(args->url, items, docs);
  if (!smartlist_len(items) && !smartlist_len(docs)) {
    write_short_http_response(conn, 404, "Not found");
  } else {
    (void)BUG(smartlist_len(items) && smartlist_len(docs));
    if (smartlist_len(items))
      write_vote_strings(conn, items, args->compression_supported);
    else
      write_vote_documents(conn, docs, args->compression_supported);
  }
  // Only the list structures are released here, not the strings and documents they point to.
  smartlist_free(items);
  smartlist_free(docs);
  return 0;
}

// Only a bridge authority with a password answers, and only over an
// encrypted link; anyone else gets no answer at all.
int handle_get_networkstatus_bridges(dir_connection_t *conn,
                                     const get_handler_args_t *args) {
  const or_options_t *options = get_options();
  if (!options->BridgeAuthoritativeDir || !options->BridgePassword_ ||
      !connection_dir_is_encrypted(conn))
    return 0;
  char *header = http_get_header(args->headers, "Authorization: Basic ");
  char digest[DIGEST256_LEN];
  bool authorised = false;
  if (header) {
    // The text after "Basic " is hashed as received, without decoding, so BridgePassword_ has to
    // hold the SHA-256 digest of that same encoded text. Comparing digests also fixes the compared
    // length at 32 bytes, whatever the peer sent.
    crypto_digest256(digest, header, strlen(header), DIGEST_SHA256);
    authorised = vek_memeq(digest, options->BridgePassword_, DIGEST256_LEN);
  }
  vek_free(header);
  // A missing header and a wrong password get the same 404 as an unknown URL, so the reply does
  // not reveal that the page exists.
  if (!authorised) {
    write_short_http_response(conn, 404, "Not found");
    return 0;
  }
  char *status = networkstatus_getinfo_by_purpose("bridge", time(nullptr));
  size_t len = strlen(status);
  write_http_response_header_impl(conn, long(len), "text/plain", "identity",
                                  nullptr, 0);
  connection_write_to_buf(status, len, &conn->base_);
  vek_free(status);
  return 0;
}
