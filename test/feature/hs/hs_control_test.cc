// The onion-service side of the control port: the text each descriptor
// event gives a subscribed controller, and the HSPOST back end on an
// installed consensus of onion-service directories (which directories get
// the upload), and GETINFO's cached descriptors.
#include "feature/hs/hs_control.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "feature/control/control_connection.h"
#include "feature/control/control_events.h"
#include "feature/control/control_fmt.h"
#include "feature/control/control_events_fixture.h"
#include "feature/control/control_getinfo.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/dirinfo_fixture.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"
#include "lib/buf/buffers.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/net/socket.h"
#include "lib/thread/threads.h"
#include "support/buf_contents.h"
#include "support/dirdocs/dirdocs_hsdesc.h"
#include "support/socketpair_controller.h"

namespace {

// Upper-case hex of LEN bytes, the form in which the expected event texts carry digests and
// indexes.
std::string hex_upper(const void *bytes, size_t len) {
  // One byte more than the digits, for the terminating NUL that base16_encode() writes: a 20-byte
  // digest needs 41. The resize below cuts it off again, leaving 40 characters.
  std::string out(2 * len + 1, '\0');
  base16_encode(out.data(), out.size(), bytes, len);
  out.resize(2 * len);
  return out;
}

// Holds one set of made-up values (address, blinded key, directory identity) in both the binary
// form the event functions take and the text form the expected lines need.
class HsControlEvents : public ControlEventsTest {
 protected:
  void SetUp() override {
    ControlEventsTest::SetUp();
    ASSERT_EQ(0, ed25519_keypair_generate(&identity, 0));
    // Generated independently and not derived from the identity key. That is enough here, since
    // the events report the key they are handed.
    ASSERT_EQ(0, ed25519_keypair_generate(&blinded, 0));
    hs_ident_dir_conn_init(&identity.pubkey, &blinded.pubkey, &ident);
    char addr[HS_SERVICE_ADDR_BUFLEN];
    hs_build_address(&identity.pubkey, HS_VERSION_THREE, addr);
    address = addr;
    // The extra byte is for the terminating NUL; the text is then kept as a std::string.
    char b64[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(b64, &blinded.pubkey);
    blinded_b64 = b64;
    // Twenty equal bytes, so the directory's name in the events is a dollar sign followed by "5A"
    // twenty times.
    hsdir_id.assign(DIGEST_LEN, '\x5a');
    hsdir_name = "$" + hex_upper(hsdir_id.data(), hsdir_id.size());
    // Comes last in the setup: a controller receives an event after it has subscribed to it, and
    // the rows need both event types.
    EXPECT_EQ("250 OK\r\n", setevents("HS_DESC HS_DESC_CONTENT"));
  }

  ed25519_keypair_t identity{}, blinded{};
  hs_ident_dir_conn_t ident{};
  std::string address, blinded_b64, hsdir_id, hsdir_name;
};

TEST_F(HsControlEvents, EachEventCarriesTheValuesItWasGiven) {
  uint8_t index[DIGEST256_LEN];
  // Printed as "AB" 32 times, which makes a cut or shifted index easy to see.
  memset(index, 0xab, sizeof(index));
  const std::string index_hex = hex_upper(index, sizeof(index));
  struct row {
    const char *name;
    // Held as a function so that the event is raised inside the loop, under the row's trace, and
    // not while the table is being built.
    std::function<void()> raise;
    std::string expected;
  };
  // Fields without a value are spelled UNKNOWN, as for the directory of a created descriptor. The
  // content rows check the multi-line reply form: "\n" becomes "\r\n", the line ".dot" is sent as
  // "..dot" so that it cannot be taken for the end mark, and a lone "." closes the data. A null
  // content still gives one empty line.
  const row rows[] = {
      {"created, without replica",
       [&] { hs_control_desc_event_created(address.c_str(), &blinded.pubkey); },
       "650 HS_DESC CREATED " + address + " UNKNOWN UNKNOWN " + blinded_b64 +
           "\r\n"},
      {"upload with its index",
       [&] {
         hs_control_desc_event_upload(address.c_str(), hsdir_id.data(),
                                      &blinded.pubkey, index);
       },
       "650 HS_DESC UPLOAD " + address + " UNKNOWN " + hsdir_name + " " +
           blinded_b64 + " HSDIR_INDEX=" + index_hex + "\r\n"},
      {"uploaded",
       [&] { hs_control_desc_event_uploaded(&ident, hsdir_id.data()); },
       "650 HS_DESC UPLOADED " + address + " UNKNOWN " + hsdir_name + "\r\n"},
      {"failed with its reason",
       [&] {
         hs_control_desc_event_failed(&ident, hsdir_id.data(),
                                      "UPLOAD_REJECTED");
       },
       "650 HS_DESC FAILED " + address + " NO_AUTH " + hsdir_name + " " +
           blinded_b64 + " REASON=UPLOAD_REJECTED\r\n"},
      {"received",
       [&] { hs_control_desc_event_received(&ident, hsdir_id.data()); },
       "650 HS_DESC RECEIVED " + address + " NO_AUTH " + hsdir_name + " " +
           blinded_b64 + "\r\n"},
      {"content",
       [&] {
         hs_control_desc_event_content(&ident, hsdir_id.data(),
                                       "hs-descriptor 3\n.dot\n");
       },
       "650+HS_DESC_CONTENT " + address + " " + blinded_b64 + " " +
           hsdir_name + "\r\nhs-descriptor 3\r\n..dot\r\n.\r\n650 OK\r\n"},
      {"no content",
       [&] { hs_control_desc_event_content(&ident, hsdir_id.data(), nullptr); },
       "650+HS_DESC_CONTENT " + address + " " + blinded_b64 + " " +
           hsdir_name + "\r\n\r\n.\r\n650 OK\r\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    r.raise();
    // Each expected text holds just its own event, so the output must be collected after every
    // raise; an extra event would fail the row that follows.
    EXPECT_EQ(r.expected, delivered());
  }
}

// Here the status entry is built by hand and no node stands behind it. The event must still go
// out, without the HSDIR_INDEX field that the test with a real node expects.
TEST_F(HsControlEvents, RequestedForADirectoryWithoutNodeHasNoIndex) {
  routerstatus_t rs{};
  memcpy(rs.identity_digest, hsdir_id.data(), DIGEST_LEN);
  hs_control_desc_event_requested(&identity.pubkey, blinded_b64.c_str(), &rs);
  EXPECT_EQ("650 HS_DESC REQUESTED " + address + " NO_AUTH " + hsdir_name +
                " " + blinded_b64 + "\r\n",
            delivered());
  // The flag belongs to the base fixture. It is set as the last statement, so it takes effect in
  // the teardown.
  expect_bug_ = true;
}

// ---- HSPOST and GETINFO on a network of onion-service directories -----------

class HsControlPost : public DirInfoFixture {
 protected:
  // Installs a consensus in which each relay is an onion-service directory, so that the tests can
  // pick relays by index and know they are usable as upload targets.
  void SetUp() override {
    DirInfoFixture::SetUp();
    // A function-local static, so the library is initialized once per process although this runs
    // for each test.
    static const bool crypto_ready = crypto_early_init() == 0;
    ASSERT_TRUE(crypto_ready);
    hs_cache_init();
    relays = dirinfo_relays(false);
    for (dirdocs_relay &r : relays) {
      r.version = "Vek 0.4.8.0";
      r.flags.push_back("HSDir");
      // push_back() leaves the new flag at the end; a consensus lists flags in sorted order, so
      // the order is restored before it is written.
      std::sort(r.flags.begin(), r.flags.end());
    }
    // The consensus goes in before the microdescriptors, which attach to the relays it lists.
    install_dirinfo_consensus(relays);
    ASSERT_EQ(int(relays.size()), add_microdescs(relays));
    // Forgets requests recorded so far, so that a test which counts them sees its own.
    dirclient_clear_requests_for_testing();
  }
  // The reverse of the setup: the descriptor cache goes first, the network fixture under it last.
  void TearDown() override {
    hs_cache_free_all();
    DirInfoFixture::TearDown();
  }
  // The identities (hex) of the directory connections uploading now.
  static std::vector<std::string> uploads_to() {
    // Reads the live connection array and not the request log, so the tests have two independent
    // views of an upload. The result follows the order of the array.
    std::vector<std::string> out;
    for (connection_t *c :
         smartlist_items<connection_t>(get_connection_array()))
      if (c->type == CONN_TYPE_DIR && c->purpose == DIR_PURPOSE_UPLOAD_HSDESC)
        out.push_back(hex_upper(TO_DIR_CONN(c)->identity_digest, DIGEST_LEN));
    return out;
  }
  // The caller frees the list but not its entries, which belong to the nodes. The lookup is
  // dereferenced at once, so an index must name a relay that the setup installed.
  smartlist_t *servers(std::initializer_list<size_t> which) const {
    smartlist_t *list = smartlist_new();
    for (size_t i : which)
      smartlist_add(list, node_get_by_id(relays[i].identity.data())->rs);
    return list;
  }

  std::vector<dirdocs_relay> relays;
};

TEST_F(HsControlPost, GivenServersGetTheTextAndNoOthers) {
  dirdocs_hsdesc_params params;
  params.now = now;
  params.period = hs_get_time_period_num(0);
  const dirdocs_hsdesc desc(params);
  const std::string text = desc.encode();
  smartlist_t *two = servers({2, 5});
  EXPECT_EQ(0, hs_control_hspost_command(text.c_str(),
                                         desc.onion_address().c_str(), two));
  // Freed before the checks: the command has done its work with the list by the time it returns.
  smartlist_free(two);
  // Compared without sorting, so the uploads must start in the order the servers were given, 2 and
  // then 5.
  std::vector<std::string> expected = {
      hex_upper(relays[2].identity.data(), DIGEST_LEN),
      hex_upper(relays[5].identity.data(), DIGEST_LEN)};
  EXPECT_EQ(expected, uploads_to());
  // The request log must agree with the connections: two requests, both descriptor uploads.
  ASSERT_EQ(2u, dirclient_requests_for_testing().size());
  for (const auto &rec : dirclient_requests_for_testing()) {
    EXPECT_EQ(DIR_PURPOSE_UPLOAD_HSDESC, rec.dir_purpose);
    EXPECT_EQ("3", rec.resource);
  }
}

TEST_F(HsControlPost, WithoutServersEveryResponsibleDirectoryGetsIt) {
  dirdocs_hsdesc_params params;
  params.now = now;
  params.period = hs_get_time_period_num(0);
  const dirdocs_hsdesc desc(params);
  smartlist_t *responsible = smartlist_new();
  // Uses the same blinded key and period as the descriptor, so the command must arrive at the same
  // set of directories from the text alone.
  hs_get_responsible_hsdirs(&desc.blinded.pubkey, params.period, 0, 0,
                            responsible);
  std::vector<std::string> expected;
  for (const auto *rs : smartlist_items<const routerstatus_t>(responsible))
    expected.push_back(hex_upper(rs->identity_digest, DIGEST_LEN));
  smartlist_free(responsible);
  // Without this, two empty lists would compare equal and the test would pass with no upload at
  // all.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(0, hs_control_hspost_command(
                   desc.encode().c_str(), desc.onion_address().c_str(),
                   nullptr));
  std::vector<std::string> got = uploads_to();
  // Which directories are chosen matters here, not their order, so both lists are sorted.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, got);
}

TEST_F(HsControlPost, AnUndecodableDescriptorIsNotUploaded) {
  dirdocs_hsdesc_params params;
  params.now = now;
  const dirdocs_hsdesc desc(params);
  std::string text = desc.encode();
  // "signature " is 10 characters long, so this changes the third character of the signature
  // itself and leaves the keyword intact.
  text[text.find("signature ") + 12] ^= 1;  // a broken signature
  smartlist_t *two = servers({1, 3});
  EXPECT_EQ(-1, hs_control_hspost_command(text.c_str(),
                                          desc.onion_address().c_str(), two));
  // The second refusal has another cause: a document that stops after its first line.
  EXPECT_EQ(-1, hs_control_hspost_command("hs-descriptor 3\n",
                                          desc.onion_address().c_str(), two));
  smartlist_free(two);
  // Two servers were named in both calls, so the empty results show that decoding comes before any
  // connection is opened.
  EXPECT_TRUE(uploads_to().empty());
  EXPECT_TRUE(dirclient_requests_for_testing().empty());
}

// Uses a real node and a real control connection, so the event has an index to report and passes
// through the event queue.
TEST_F(HsControlPost, RequestedNamesTheDirectorysFetchPosition) {
  set_main_thread();
  initialize_mainloop_events();
  // The queue comes after the main thread is marked and the main loop's events exist, because its
  // flush runs from that loop.
  control_initialize_event_queue();
  int peer = -1;
  control_connection_t *conn =
      socketpair_controller(CONTROL_CONN_STATE_OPEN, &peer);
  ASSERT_NE(nullptr, conn);
  const std::string subscribe = "SETEVENTS HS_DESC\r\n";
  // The command is placed straight in the input buffer and processed by the next call, so no loop
  // turn is needed to read it.
  buf_add(conn->base_.inbuf, subscribe.data(), subscribe.size());
  connection_control_process_inbuf(conn);
  ASSERT_EQ("250 OK\r\n", buf_contents(conn->base_.outbuf));
  // Removes the "250 OK" reply; what is collected later must be the event alone.
  buf_drain(conn->base_.outbuf, buf_datalen(conn->base_.outbuf));

  ed25519_keypair_t identity;
  ASSERT_EQ(0, ed25519_keypair_generate(&identity, 0));
  char address[HS_SERVICE_ADDR_BUFLEN];
  hs_build_address(&identity.pubkey, HS_VERSION_THREE, address);
  const node_t *hsdir = node_get_by_id(relays[4].identity.data());
  ASSERT_NE(nullptr, hsdir);
  // Any text of the right length will do, as the event repeats it without decoding it.
  const std::string blinded_b64(ED25519_BASE64_LEN, 'Q');
  hs_control_desc_event_requested(&identity.pubkey, blinded_b64.c_str(),
                                  hsdir->rs);
  // The event is queued when raised. Two non-blocking turns give the loop the chance to flush it
  // without risking a hang.
  for (int i = 0; i < 2; ++i)
    event_base_loop(vek_libevent_get_base(), EVLOOP_NONBLOCK);
  const std::string got = buf_contents(conn->base_.outbuf);
  char received[512];
  // Part of the line may already have gone through the socket while the rest waits in the output
  // buffer, so both are collected. MSG_DONTWAIT makes an empty socket return an error, treated as
  // no text, instead of blocking.
  const ssize_t n = recv(peer, received, sizeof(received), MSG_DONTWAIT);
  const std::string sent = n > 0 ? std::string(received, size_t(n)) : "";
  // The sent bytes go before the buffered ones, in the order they were written. The index expected
  // is the node's fetch position, since the event is about a download.
  EXPECT_EQ(std::string("650 HS_DESC REQUESTED ") + address + " NO_AUTH " +
                node_describe_longname_by_id(hsdir->identity) + " " +
                blinded_b64 + " HSDIR_INDEX=" +
                hex_upper(hsdir->hsdir_index.fetch, DIGEST256_LEN) + "\r\n",
            sent + got);
  control_events_free_all();
  vek_close_socket(peer);
}

// One GETINFO question with its outcome. A result of 0 with neither answer nor message means that
// the key was not recognized, which is different from an error.
struct getinfo_row {
  const char *name;
  std::string key;
  int result;
  std::string answer;  // "" for none
  const char *errmsg;  // null for none
};

TEST_F(HsControlPost, GetinfoAnswersCachedDescriptorsByAddress) {
  dirdocs_hsdesc_params params;
  // Taken from the current approximate time, because the descriptor has to pass the checks of the
  // client cache when it is stored below.
  params.now = approx_time();
  params.period = hs_get_time_period_num(0);
  const dirdocs_hsdesc desc(params);
  const std::string text = desc.encode();
  ASSERT_EQ(HS_DESC_DECODE_OK,
            hs_cache_store_as_client(text.c_str(), &desc.identity.pubkey));
  const std::string address = desc.onion_address();
  std::string bad_checksum = address;
  // Puts in a different letter whatever was there, and one that is still valid base32. Length and
  // alphabet stay right, so the address gets as far as the checksum test.
  bad_checksum[50] = bad_checksum[50] == 'a' ? 'b' : 'a';
  // The "not in the cache" row makes a second descriptor from the same parameters. No identity key
  // is given in them, so it gets one of its own and its address is well formed but unknown.
  const getinfo_row rows[] = {
      {"in the client cache", "hs/client/desc/id/" + address, 0, text,
       nullptr},
      {"not in the cache", "hs/client/desc/id/" + dirdocs_hsdesc(params)
                               .onion_address(),
       -1, "", "Not found in cache"},
      {"no address", "hs/client/desc/id/short", -1, "", "Invalid address"},
      {"with .onion", "hs/client/desc/id/" + address + ".onion", -1, "",
       "Invalid address"},
      {"a wrong checksum", "hs/client/desc/id/" + bad_checksum, -1, "",
       "Invalid v3 address"},
      {"no slash", "hs/client/desc/id" + address, 0, "", nullptr},
      {"not a service of ours", "hs/service/desc/id/" + address, -1, "",
       "Not found in cache"},
      {"no service address", "hs/service/desc/id/x", -1, "",
       "Invalid address"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    char *answer = nullptr;
    const char *errmsg = nullptr;
    EXPECT_EQ(r.result,
              handle_getinfo_helper(nullptr, r.key.c_str(), &answer, &errmsg));
    // A null answer is compared as an empty string, matching the rows that expect none.
    EXPECT_EQ(r.answer, answer ? answer : "");
    // EXPECT_STREQ treats two null pointers as equal, so rows without a message need no special
    // case.
    EXPECT_STREQ(r.errmsg, errmsg);
    // The answer is allocated for the caller; the error message is a constant and is not freed.
    vek_free(answer);
  }
}

}  // namespace
