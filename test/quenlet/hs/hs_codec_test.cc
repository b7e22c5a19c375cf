// Wire behaviour of the onion-service cell records.

#include <gtest/gtest.h>

#include "quenlet/codec_harness.h"
#include "quenlet/hs/cell_establish_intro.h"
#include "quenlet/hs/cell_introduce1.h"
#include "quenlet/hs/cell_rendezvous.h"

namespace {

// Checks the introduction and rendezvous cell records against literal bytes. The constants here
// are nested pieces, two extension bodies and two link specifiers, which the sample table embeds
// in larger cells and partly also tests alone. The harness then runs the samples for exact round
// trips, truncation and mutation, and a second table for inputs that must fail with -1 or -2. The
// last tests look at what tables cannot show: pointers into the input, cells with empty parts, and
// the check messages of cells built step by step.
const bytes_t kDos =
    hex("02 01 0000000000000019 02 0000000000000032");  // rate 25, burst 50
// The sizes add up to 1 + 16 + 4 + 4 + 16 = 41 bytes. The introduce1 sample states this as the
// extension length 0x29, so the two must change together.
const bytes_t kPow =
    cat({hex("01"), rep(0x70, 16), hex("00000010"), rep(0x5e, 4),
         rep(0x50, 16)});
// Type 0 and length 6, then a 4-byte loopback address and port 0x2329, which is 9001.
const bytes_t kLsIpv4 = hex("00 06 7f000001 2329");
const bytes_t kLsEd = cat({hex("03 20"), rep(0xed, 32)});

std::vector<sample_row> samples() {
  // Everything up to the open-ended part, 20 + 3 + 32 + 3 + 41 = 99 bytes. Its size serves as
  // rest_from, so a 98-byte prefix must give -2 and a 99-byte one must parse with nothing
  // encrypted.
  bytes_t intro1_head = cat({rep(0x1d, 20), hex("02 0020"), rep(0x4b, 32),
                             hex("01 02 29"), kPow});
  // The byte 00 after the first 20 says there are no extensions; 02 after the key counts the two
  // specifiers. Bytes behind them belong to the open tail.
  bytes_t encrypted_head = cat({rep(0xc0, 20), hex("00 01 0020"),
                                rep(0x0e, 32), hex("02"), kLsIpv4, kLsEd});
  return {
      {"establish_intro", QUENLET_OPS(qnl_cell_establish_intro),
       cat({hex("02 0020"), rep(0x4b, 32), hex("01 01 13"), kDos,
            rep(0x3a, 32), hex("0040"), rep(0x51, 64)})},
      {"extension_dos", QUENLET_OPS(qnl_cell_extension_dos), kDos},
      {"extension_dos_param", QUENLET_OPS(qnl_cell_extension_dos_param),
       hex("01 0000000000000019")},
      {"intro_established", QUENLET_OPS(qnl_cell_intro_established),
       hex("01 07 01 aa")},
      {"introduce1", QUENLET_OPS(qnl_cell_introduce1),
       cat({intro1_head, rep(0xe7, 40)}), tail_kind::rest, intro1_head.size()},
      {"introduce_ack", QUENLET_OPS(qnl_cell_introduce_ack), hex("0001 00")},
      {"introduce_encrypted", QUENLET_OPS(qnl_cell_introduce_encrypted),
       cat({encrypted_head, rep(0, 7)}), tail_kind::rest,
       encrypted_head.size()},
      {"extension_pow", QUENLET_OPS(qnl_cell_extension_pow), kPow},
      {"rendezvous1", QUENLET_OPS(qnl_cell_rendezvous1),
       cat({rep(0xc0, 20), rep(0x4a, 84)}), tail_kind::rest, 20},
      {"rendezvous2", QUENLET_OPS(qnl_cell_rendezvous2), rep(0x4a, 64)},
  };
}

TEST(QuenletHsSamples, ParseEncodePrefixesAndTrailingBytes) {
  check_samples(samples());
}

TEST(QuenletHsSamples, MutationSweepStaysWithinInput) {
  // The rows share one generator, so a failure replays only with the same seed and the same row
  // order.
  sweep_samples(samples(), 106);
}

TEST(QuenletHsMalformed, Table) {
  // The two specifier rows show where -1 and -2 part. One declares 6 bytes and the cell ends after
  // 1, which is truncation. The other declares 5 and has all 5, but an IPv4 body needs 6, so the
  // specifier itself is malformed.
  check_malformed_rows({
      {"establish_intro: key type 3", QUENLET_OPS(qnl_cell_establish_intro),
       hex("03"), -1},
      {"establish_intro: extension block short",
       QUENLET_OPS(qnl_cell_establish_intro), hex("00 0000 02 01 00"), -2},
      {"establish_intro: mac cut", QUENLET_OPS(qnl_cell_establish_intro),
       cat({hex("00 0000 00"), rep(0, 31)}), -2},
      {"establish_intro: sig cut", QUENLET_OPS(qnl_cell_establish_intro),
       cat({hex("00 0000 00"), rep(0, 32), hex("0002 00")}), -2},
      {"dos: param cut", QUENLET_OPS(qnl_cell_extension_dos),
       hex("02 01 0000000000000019 02 00"), -2},
      {"introduce1: 20 bytes", QUENLET_OPS(qnl_cell_introduce1), rep(0, 20),
       -2},
      {"introduce1: key type 3", QUENLET_OPS(qnl_cell_introduce1),
       cat({rep(0, 20), hex("03")}), -1},
      {"introduce1: key cut", QUENLET_OPS(qnl_cell_introduce1),
       cat({rep(0, 20), hex("02 0020"), rep(0, 31)}), -2},
      {"introduce_ack: 1 byte", QUENLET_OPS(qnl_cell_introduce_ack), hex("00"),
       -2},
      {"encrypted: onion key type 2", QUENLET_OPS(qnl_cell_introduce_encrypted),
       cat({rep(0, 20), hex("00 02")}), -1},
      {"encrypted: specifier cut", QUENLET_OPS(qnl_cell_introduce_encrypted),
       cat({rep(0, 20), hex("00 01 0000 01 00 06 01")}), -2},
      {"encrypted: bad specifier", QUENLET_OPS(qnl_cell_introduce_encrypted),
       cat({rep(0, 20), hex("00 01 0000 01 00 05 0102030405")}), -1},
      {"pow: 40 bytes", QUENLET_OPS(qnl_cell_extension_pow),
       cat({hex("01"), rep(0, 39)}), -2},
      {"pow: version 0", QUENLET_OPS(qnl_cell_extension_pow),
       cat({hex("00"), rep(0, 40)}), -1},
      {"rendezvous1: 19 bytes", QUENLET_OPS(qnl_cell_rendezvous1), rep(0, 19),
       -2},
      {"rendezvous2: 63 bytes", QUENLET_OPS(qnl_cell_rendezvous2), rep(0, 63),
       -2},
  });
}

TEST(QuenletHs, EstablishIntroMarkers) {
  bytes_t in = cat({hex("02 0020"), rep(0x4b, 32), hex("00"), rep(0x3a, 32),
                    hex("0000")});
  qnl_cell_establish_intro_t *cell = nullptr;
  ASSERT_EQ(qnl_cell_establish_intro_parse(&cell, in.data(), in.size()), 70);
  // The markers are addresses in the caller's buffer, so they are good only while it lives. Here
  // 36 is 3 + 32 + 1, the end of the extension block, and 68 adds the 32 bytes that follow it.
  EXPECT_EQ(qnl_cell_establish_intro_get_start_cell(cell), in.data());
  EXPECT_EQ(qnl_cell_establish_intro_get_end_mac_fields(cell), in.data() + 36);
  EXPECT_EQ(qnl_cell_establish_intro_get_end_sig_fields(cell), in.data() + 68);
  EXPECT_EQ(qnl_cell_establish_intro_get_auth_key_type(cell),
            QUENLET_HS_INTRO_AUTH_KEY_TYPE_ED25519);
  qnl_cell_establish_intro_free(cell);
}

TEST(QuenletHs, Introduce1WithEmptyExtensionsAndNothingElse) {
  bytes_t in = cat({rep(0, 20), hex("02 0000 00")});
  qnl_cell_introduce1_t *cell = nullptr;
  // 24 bytes are the 20 leading ones, key type, a zero key length and a zero extension count; the
  // open tail may be empty.
  ASSERT_EQ(qnl_cell_introduce1_parse(&cell, in.data(), in.size()), 24);
  EXPECT_EQ(qnl_cell_introduce1_getlen_encrypted(cell), 0u);
  qnl_cell_introduce1_free(cell);
}

TEST(QuenletHs, BuiltCellsNeedTheirExtensionBlock) {
  qnl_cell_introduce1_t *cell = qnl_cell_introduce1_new();
  EXPECT_EQ(qnl_cell_introduce1_get_auth_key_type(cell), 2);
  EXPECT_EQ(qnl_cell_introduce1_set_auth_key_type(cell, 3), -1);
  // The flag has to come down first, or the check would report the failed set instead of the
  // absent extension block.
  EXPECT_EQ(qnl_cell_introduce1_clear_errors(cell), 1);
  EXPECT_STREQ(qnl_cell_introduce1_check(cell), "Object was NULL");
  // The cell takes over the new block and frees it with itself, so no separate free follows.
  qnl_cell_introduce1_set_extensions(cell, qnl_extension_new());
  EXPECT_EQ(qnl_cell_introduce1_encoded_len(cell), 24);
  // Adding a key byte leaves the key length field at 0, and the check reports the disagreement.
  qnl_cell_introduce1_add_auth_key(cell, 1);
  EXPECT_STREQ(qnl_cell_introduce1_check(cell),
               "Length mismatch for auth_key");
  qnl_cell_introduce1_free(cell);

  qnl_cell_introduce_encrypted_t *enc = qnl_cell_introduce_encrypted_new();
  EXPECT_EQ(qnl_cell_introduce_encrypted_set_onion_key_type(enc, 2), -1);
  EXPECT_EQ(qnl_cell_introduce_encrypted_clear_errors(enc), 1);
  qnl_cell_introduce_encrypted_set_extensions(enc, qnl_extension_new());
  qnl_cell_introduce_encrypted_add_nspecs(enc, link_specifier_new());
  EXPECT_STREQ(qnl_cell_introduce_encrypted_check(enc),
               "Length mismatch for nspecs");
  // The count is set by hand, since adding a specifier does not touch it. With it the cell becomes
  // encodable.
  qnl_cell_introduce_encrypted_set_nspec(enc, 1);
  // cookie, empty extensions, key type and length, count, one IPv4 specifier
  EXPECT_EQ(qnl_cell_introduce_encrypted_encoded_len(enc), 20 + 1 + 3 + 1 + 8);
  qnl_cell_introduce_encrypted_free(enc);

  qnl_cell_extension_dos_t *dos = qnl_cell_extension_dos_new();
  qnl_cell_extension_dos_add_params(dos, nullptr);
  // The count matches the single null element, so the element is the only thing left to complain
  // about.
  qnl_cell_extension_dos_set_n_params(dos, 1);
  EXPECT_STREQ(qnl_cell_extension_dos_check(dos), "Object was NULL");
  qnl_cell_extension_dos_free(dos);
}

}  // namespace
