// The stores loaded at start-up with generated, signed descriptors: the
// journal always folded into the store in publication order, texts read
// back byte for byte through the mapping, a truncated journal and a
// corrupted entry; downloads journalled and read back; extra-info
// documents matched with the descriptor that names them.
#include <gtest/gtest.h>

#include "feature/dirparse/routerparse.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/routerlist_fixture.h"
#include "feature/nodelist/routerstore.h"
#include "lib/container/map.h"
#include "support/dirdocs/dirdocs_routerdesc.h"
#include "support/log_capture.h"

namespace {

// Key generation is the slow part: four relays, made once per program.
dirdocs_relay_keys &keys(size_t i) {
  // Built on the first call and kept until the program ends, so a relay has the same identity in
  // all the tests and across reset_lists(). The index must be below 4.
  static dirdocs_relay_keys all[4];
  return all[i];
}

// Tests put files into the cache directory or load text directly, then compare two views: store()
// and journal() read the files on disk, of() and text_of() go through the router list.
struct RouterStoreLoad : RouterListFixture {
  // Relay I's descriptor published AGE seconds ago, with annotations
  // (ANNOTATED) as the directory client writes them.
  std::string entry(size_t i, time_t age, bool annotated = true,
                    const std::string &ei_digest = "") const {
    dirdocs_routerdesc_fields fields;
    fields.nickname = "relay" + std::to_string(i);
    // A larger age means an earlier publication, so entry(2, 10800) sorts before entry(0, 3600) in
    // a rebuilt store.
    fields.published = now - age;
    fields.extra_info_digest = ei_digest;
    const std::string text = dirdocs_routerdesc(keys(i), fields);
    // Annotations go in front of text that is already signed, so they change neither its signature
    // nor its digest.
    return annotated ? "@downloaded-at 2026-12-16 10:00:00\n@source "
                       "\"127.0.0.1\"\n" + text
                     : text;
  }
  // Null when the relay is not listed, which is how the tests see that an entry was refused.
  const routerinfo_t *of(size_t i) const {
    return router_get_by_id_digest(keys(i).id_digest().data());
  }
  static std::string text_of(const routerinfo_t *ri) {
    const signed_descriptor_t *sd = &ri->cache_info;
    // Annotations and descriptor lie next to each other, so one pointer and the summed lengths
    // cover both. The length is needed because in the mapped store the next entry follows
    // directly.
    return std::string(signed_descriptor_get_annotations(sd),
                       sd->annotations_len + sd->signed_descriptor_len);
  }
  std::string store() const { return slurp(dir.sub("cached-descriptors")); }
  std::string journal() const {
    return slurp(dir.sub("cached-descriptors.new"));
  }
};

TEST_F(RouterStoreLoad, StartUpFoldsTheJournalInPublicationOrder) {
  const std::string a = entry(0, 3600), b = entry(1, 7200),
                    c = entry(2, 10800);
  dir.put("cached-descriptors", c);
  // The newer entry is put first on purpose. Appending the journal to the store would give c + a +
  // b; sorting by publication gives c + b + a.
  dir.put("cached-descriptors.new", a + b);
  ASSERT_EQ(router_reload_router_list(), 0);
  routerlist_assert_ok(rl());
  EXPECT_EQ(n_routers(), 3);
  EXPECT_EQ(store(), c + b + a);
  EXPECT_EQ(journal(), "");
  // Indexed by relay number, not by position in the store.
  const std::string want[] = {a, b, c};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(of(i), nullptr);
    EXPECT_EQ(of(i)->cache_info.saved_location, SAVED_IN_CACHE);
    // No copy is left in memory, so the text compared next has to come from the mapped store.
    EXPECT_EQ(of(i)->cache_info.signed_descriptor_body, nullptr);
    EXPECT_EQ(text_of(of(i)), want[i]);
  }
  // A second start-up finds the same store and nothing to fold.
  reset_lists();
  ASSERT_EQ(router_reload_router_list(), 0);
  EXPECT_EQ(n_routers(), 3);
  EXPECT_EQ(store(), c + b + a);
}

TEST_F(RouterStoreLoad, TruncatedJournalKeepsTheWholeEntries) {
  const std::string a = entry(0, 3600), b = entry(1, 7200);
  // The journal ends in the middle of b. The whole entry before the cut survives, and the half
  // entry is not carried into the store.
  dir.put("cached-descriptors.new", a + b.substr(0, b.size() / 2));
  ASSERT_EQ(router_reload_router_list(), 0);
  EXPECT_EQ(n_routers(), 1);
  EXPECT_NE(of(0), nullptr);
  EXPECT_EQ(store(), a);
  EXPECT_EQ(journal(), "");
}

TEST_F(RouterStoreLoad, CorruptedEntryIsSkippedAndItsNeighboursKept) {
  const std::string a = entry(0, 3600), c = entry(2, 10800);
  std::string b = entry(1, 7200);
  // Changes one digit after signing. The 17 characters are replaced by as many, so the entry keeps
  // its size and layout but its signature no longer fits.
  b.replace(b.find("bandwidth 1000000"), 17, "bandwidth 1000001");
  // The bad entry sits in the middle, so the parser has to find its way to the start of c after
  // refusing b.
  dir.put("cached-descriptors.new", a + b + c);
  ASSERT_EQ(router_reload_router_list(), 0);
  routerlist_assert_ok(rl());
  EXPECT_EQ(n_routers(), 2);
  EXPECT_EQ(of(1), nullptr);
  EXPECT_EQ(store(), c + a);
}

TEST_F(RouterStoreLoad, DownloadsAreJournalledAndReadBack) {
  // No annotations, as the text would arrive in a directory answer; the digests given to the
  // consensus are taken from this same text.
  const std::string a = entry(0, 3600, false), b = entry(1, 7200, false);
  install_consensus_of({{keys(0).id_digest(), dirdocs_signed_digest(a)},
                        {keys(1).id_digest(), dirdocs_signed_digest(b)}});
  const std::string both = a + b;
  // Returns the number of descriptors accepted. SAVED_NOWHERE says that the text is not on disk
  // yet, and the journal is expected to hold it afterwards.
  EXPECT_EQ(router_load_routers_from_string(both.c_str(), nullptr,
                                            SAVED_NOWHERE, nullptr, 0,
                                            nullptr),
            2);
  // Added in identity order (the consensus update sorts them).
  const bool a_first = keys(0).id_digest() < keys(1).id_digest();
  EXPECT_EQ(journal(), a_first ? a + b : b + a);
  EXPECT_EQ(text_of(of(1)), b);

  reset_lists();
  ASSERT_EQ(router_reload_router_list(), 0);
  EXPECT_EQ(n_routers(), 2);
  // The fold sorts by publication again: b is two hours old and a one, so b comes first whatever
  // the journal's order was.
  EXPECT_EQ(store(), b + a);
  EXPECT_EQ(journal(), "");
}

TEST_F(RouterStoreLoad, RequestedListNamesWhatMayArrive) {
  const std::string a = entry(0, 3600, false), b = entry(1, 7200, false);
  install_consensus_of({{keys(0).id_digest(), dirdocs_signed_digest(a)},
                        {keys(1).id_digest(), dirdocs_signed_digest(b)}});
  smartlist_t *requested = smartlist_new();
  // Requests are named by hex identity. The names are heap copies because the loader takes out the
  // ones that arrive and smartlist_free_all() frees what remains.
  smartlist_add_strdup(requested, keys(0).id_hex().c_str());
  smartlist_add_strdup(requested, "0000000000000000000000000000000000000000");
  log_capture logs;
  const std::string both = a + b;
  // The consensus lists both relays, but just a was asked for: a is accepted, b is refused with a
  // warning.
  EXPECT_EQ(router_load_routers_from_string(both.c_str(), nullptr,
                                            SAVED_NOWHERE, requested, 0,
                                            nullptr),
            1);
  EXPECT_TRUE(logs.has(LOG_WARN, "that we never requested"));
  // The name of a is gone; the one that nothing in the answer matched is still there.
  ASSERT_EQ(smartlist_len(requested), 1);
  EXPECT_STREQ(static_cast<const char *>(smartlist_get(requested, 0)),
               "0000000000000000000000000000000000000000");
  smartlist_free_all(requested);
}

TEST_F(RouterStoreLoad, ExtraInfoIsKeptWithTheDescriptorNamingIt) {
  dirdocs_extrainfo_fields ei_fields;
  ei_fields.nickname = "relay0";
  ei_fields.published = now - 3600;
  const std::string ei = dirdocs_extrainfo(keys(0), ei_fields);
  // The extra-info document has to be made first, because the descriptor is signed with this
  // digest inside it.
  const std::string ei_digest = dirdocs_signed_digest(ei);
  dir.put("cached-descriptors", entry(0, 3600, true, ei_digest));
  ASSERT_EQ(router_reload_router_list(), 0);
  ASSERT_NE(of(0), nullptr);

  router_load_extrainfo_from_string(ei.c_str(), nullptr, SAVED_NOWHERE,
                                    nullptr, 0);
  routerlist_assert_ok(rl());
  extrainfo_t *kept = extrainfo_get_by_descriptor_digest(ei_digest.data());
  ASSERT_NE(kept, nullptr);
  // Accepted extra-info goes to a journal of its own, apart from the descriptors' one.
  EXPECT_EQ(slurp(dir.sub("cached-extrainfo.new")), ei);

  // The store of extra-info documents folds its journal at start-up too.
  reset_lists();
  ASSERT_EQ(router_reload_router_list(), 0);
  EXPECT_NE(extrainfo_get_by_descriptor_digest(ei_digest.data()), nullptr);
  EXPECT_EQ(slurp(dir.sub("cached-extrainfo")), ei);
  EXPECT_EQ(slurp(dir.sub("cached-extrainfo.new")), "");
}

TEST_F(RouterStoreLoad, ExtraInfoNewerThanItsDescriptorIsBogus) {
  dirdocs_extrainfo_fields ei_fields;
  ei_fields.nickname = "relay0";
  // Published 1800 seconds ago against the descriptor's 3600, so it is half an hour newer. The
  // digest still matches, which leaves the date as the reason for refusal.
  ei_fields.published = now - 1800;  // the descriptor is an hour old
  const std::string ei = dirdocs_extrainfo(keys(0), ei_fields);
  const std::string ei_digest = dirdocs_signed_digest(ei);
  dir.put("cached-descriptors", entry(0, 3600, true, ei_digest));
  ASSERT_EQ(router_reload_router_list(), 0);
  ASSERT_NE(of(0), nullptr);
  extrainfo_t *parsed = nullptr;
  {
    // Parses without adding, so that the test can make the add call itself and see its result
    // code. Freeing the list leaves the parsed document alone.
    smartlist_t *one = smartlist_new();
    const char *s = ei.c_str();
    router_parse_list_from_string(&s, nullptr, one, SAVED_NOWHERE, 1, 0,
                                  nullptr, nullptr);
    ASSERT_EQ(smartlist_len(one), 1);
    parsed = static_cast<extrainfo_t *>(smartlist_get(one, 0));
    smartlist_free(one);
  }
  const char *msg = nullptr;
  EXPECT_EQ(router_add_extrainfo_to_routerlist(parsed, &msg, 0),
            ROUTER_BAD_EXTRAINFO);
  // The verdict is recorded on the descriptor, and the document itself is not kept.
  EXPECT_TRUE(of(0)->cache_info.extrainfo_is_bogus);
  EXPECT_TRUE(digestmap_isempty(rl()->extra_info_map));
}

}  // namespace
