// Wire behaviour of the multipath, SENDME and stream flow-control records.

#include <gtest/gtest.h>

#include "quenlet/codec_harness.h"
#include "quenlet/conflux.h"
#include "quenlet/flow_control_cells.h"
#include "quenlet/sendme_cell.h"

namespace {

// Pins down the wire bytes of the conflux, SENDME, xoff and xon records, first by tables and then
// by hand. The sample table goes through the harness twice: once for exact parsing and re-encoding
// with cut and lengthened input, once for random mutations. A second table lists inputs that must
// fail, with -1 for a value the parser refuses and -2 for input that ends too soon. The remaining
// tests build or parse single records through their accessors and compare the encoded bytes and
// lengths.
const bytes_t kPayloadV1 =
    cat({rep(0x4e, 32), hex("0000000000000102 0000000000000203 03")});

// For a rest tail the last number is the shortest prefix that parses. conflux_link needs its
// version byte, so an empty input gives -2 and a single byte parses as 1, while conflux_linked_ack
// accepts even an empty input.
std::vector<sample_row> circuit_samples() {
  // A flipped version turns either into a version-0 body, whose own
  // encoding must parse back too.
  sample_row sendme_v1 = {"sendme v1", QUENLET_OPS(sendme_cell),
                          cat({hex("01 0014"), rep(0xd1, 20)})};
  sample_row sendme_v1_16 = {"sendme v1 16", QUENLET_OPS(sendme_cell),
                             cat({hex("01 0010"), rep(0xd1, 16)})};
  return {
      {"conflux_link", QUENLET_OPS(qnl_cell_conflux_link),
       cat({hex("01"), kPayloadV1}), tail_kind::rest, 1},
      {"conflux_link_payload_v1", QUENLET_OPS(qnl_cell_conflux_link_payload_v1),
       kPayloadV1},
      {"conflux_linked", QUENLET_OPS(qnl_cell_conflux_linked), hex("01 aabb"),
       tail_kind::rest, 1},
      {"conflux_linked_ack empty", QUENLET_OPS(qnl_cell_conflux_linked_ack),
       {}, tail_kind::rest, 0},
      {"conflux_linked_ack", QUENLET_OPS(qnl_cell_conflux_linked_ack),
       hex("aabb"), tail_kind::rest, 0},
      {"conflux_switch", QUENLET_OPS(qnl_cell_conflux_switch),
       hex("00000102")},
      sendme_v1,
      sendme_v1_16,
      {"xoff", QUENLET_OPS(xoff_cell), hex("00")},
      {"xon", QUENLET_OPS(xon_cell), hex("00 00000400")},
  };
}

TEST(QuenletCircuitSamples, ParseEncodePrefixesAndTrailingBytes) {
  check_samples(circuit_samples());
}

TEST(QuenletCircuitSamples, MutationSweepStaysWithinInput) {
  // One generator seeded with 21 runs through the rows in order, so adding or moving a row changes
  // the mutations that later rows get.
  sweep_samples(circuit_samples(), 21);
}

TEST(QuenletCircuitMalformed, Table) {
  // Some rows also fix the order of checks. The last xon row is a byte short as well as of version
  // 1, yet expects -1, so the version is judged before the rest is read. The data_len 17 row
  // supplies 20 body bytes, so only the length value can be at fault.
  check_malformed_rows({
      {"link: version 2", QUENLET_OPS(qnl_cell_conflux_link), hex("02 00"),
       -1},
      {"linked: version 0", QUENLET_OPS(qnl_cell_conflux_linked), hex("00"),
       -1},
      {"payload: 48 bytes", QUENLET_OPS(qnl_cell_conflux_link_payload_v1),
       rep(0, 48), -2},
      {"payload: desired_ux 5", QUENLET_OPS(qnl_cell_conflux_link_payload_v1),
       cat({rep(0, 48), hex("05")}), -1},
      {"switch: 3 bytes", QUENLET_OPS(qnl_cell_conflux_switch), hex("000001"),
       -2},
      {"sendme: data_len 17", QUENLET_OPS(sendme_cell),
       cat({hex("01 0011"), rep(0, 20)}), -1},
      {"sendme: digest cut", QUENLET_OPS(sendme_cell),
       cat({hex("01 0010"), rep(0, 15)}), -2},
      {"sendme: version 0, data_len 0", QUENLET_OPS(sendme_cell),
       hex("00 0000"), -1},
      {"sendme: version 2", QUENLET_OPS(sendme_cell), hex("02"), -1},
      {"sendme: length cut", QUENLET_OPS(sendme_cell), hex("01 00"), -2},
      {"xoff: version 1", QUENLET_OPS(xoff_cell), hex("01"), -1},
      {"xon: 4 bytes", QUENLET_OPS(xon_cell), hex("00 000004"), -2},
      {"xon: version 1", QUENLET_OPS(xon_cell), hex("01 000004"), -1},
  });
}

TEST(QuenletCircuit, SendmeVersionZeroIsIgnoredAndEncodesWhatParses) {
  for (uint8_t len : {16, 20}) {
    // A uint8_t would print as a character, so the trace gets an int.
    SCOPED_TRACE(int(len));
    bytes_t in = cat({hex("00 00"), bytes_t{len}, rep(0x77, len)});
    sendme_cell_t *s = nullptr;
    ASSERT_EQ(sendme_cell_parse(&s, in.data(), in.size()), 3 + len);
    EXPECT_EQ(sendme_cell_get_version(s), 0);
    // The 0x77 bytes count towards the parsed length but are not stored as a digest, which is why
    // they cannot come back on encoding.
    EXPECT_EQ(sendme_cell_getlen_data_v1_digest(s), 0u);
    // The ignored body comes back as zeros of the declared length.
    uint8_t out[32];
    ASSERT_EQ(sendme_cell_encoded_len(s), 3 + len);
    ASSERT_EQ(sendme_cell_encode(out, sizeof(out), s), 3 + len);
    EXPECT_EQ(bytes_t(out, out + 3 + len),
              cat({hex("00 00"), bytes_t{len}, rep(0, len)}));
    sendme_cell_t *again = nullptr;
    EXPECT_EQ(sendme_cell_parse(&again, out, 3 + len), 3 + len);
    sendme_cell_free(again);
    sendme_cell_free(s);
  }
  // A new version-0 record takes the default length.
  sendme_cell_t *fresh = sendme_cell_new();
  uint8_t out[32];
  // 19 is the 3-byte head plus the default data_len of 16.
  EXPECT_EQ(sendme_cell_encode(out, sizeof(out), fresh), 19);
  sendme_cell_free(fresh);
}

TEST(QuenletCircuit, SendmeRefusesToEncodeADigestTheParserWouldRefuse) {
  for (size_t len : {size_t(0), size_t(15), size_t(17), size_t(32)}) {
    SCOPED_TRACE(len);
    sendme_cell_t *s = sendme_cell_new();
    sendme_cell_set_version(s, 1);
    // data_len stays at its default of 16, which none of these lengths matches. The longest case
    // would need 35 bytes and the buffer has 64, so -1 is about the digest and not about room.
    sendme_cell_setlen_data_v1_digest(s, len);
    uint8_t out[64];
    EXPECT_EQ(sendme_cell_encode(out, sizeof(out), s), -1);
    sendme_cell_free(s);
  }
}

TEST(QuenletCircuit, SendmeBuilderPath) {
  sendme_cell_t *s = sendme_cell_new();
  EXPECT_EQ(sendme_cell_get_data_len(s), 16);
  EXPECT_EQ(sendme_cell_set_data_len(s, 17), -1);
  // Clearing returns 1 because the refused set had raised the flag, which must be down again
  // before the encode below.
  EXPECT_EQ(sendme_cell_clear_errors(s), 1);
  EXPECT_EQ(sendme_cell_set_version(s, 2), -1);
  EXPECT_EQ(sendme_cell_clear_errors(s), 1);
  sendme_cell_set_version(s, 1);
  sendme_cell_set_data_len(s, 20);
  // data_len and the array's own length are separate, and both must say 20 before encoding. The
  // array is sized before memset writes through its pointer.
  sendme_cell_setlen_data_v1_digest(s, 20);
  memset(sendme_cell_getarray_data_v1_digest(s), 0xab, 20);
  uint8_t payload[498];
  ASSERT_EQ(sendme_cell_encode(payload, sizeof(payload), s), 23);
  EXPECT_EQ(bytes_t(payload, payload + 3), hex("01 0014"));
  s->data_len = 0;  // only the setter refuses; the check catches the rest
  EXPECT_STREQ(sendme_cell_check(s), "Integer out of bounds");
  sendme_cell_free(s);
}

TEST(QuenletCircuit, LinkEnvelopeCarriesAnEncodedPayload) {
  qnl_cell_conflux_link_payload_v1_t *p = qnl_cell_conflux_link_payload_v1_new();
  EXPECT_EQ(qnl_cell_conflux_link_payload_v1_get_desired_ux(p), 3);
  EXPECT_EQ(qnl_cell_conflux_link_payload_v1_set_desired_ux(p, 5), -1);
  EXPECT_EQ(qnl_cell_conflux_link_payload_v1_clear_errors(p), 1);
  qnl_cell_conflux_link_payload_v1_set_last_seqno_sent(p, 0x0102);
  ssize_t n = qnl_cell_conflux_link_payload_v1_encoded_len(p);
  ASSERT_EQ(n, 49);
  qnl_cell_conflux_link_t *link = qnl_cell_conflux_link_new();
  // The envelope's array is sized first, because the inner encoder writes its 49 bytes straight
  // into it.
  qnl_cell_conflux_link_setlen_payload(link, size_t(n));
  ASSERT_EQ(qnl_cell_conflux_link_payload_v1_encode(
                qnl_cell_conflux_link_getarray_payload(link), size_t(n), p),
            49);
  uint8_t out[64];
  ASSERT_EQ(qnl_cell_conflux_link_encode(out, sizeof(out), link), 50);
  // Offset 33 skips the version byte and the 32 bytes ahead of the sequence number, which goes out
  // as 8 big-endian bytes.
  EXPECT_EQ(bytes_t(out + 33, out + 41), hex("0000000000000102"));
  EXPECT_EQ(qnl_cell_conflux_link_set_version(link, 2), -1);
  qnl_cell_conflux_link_free(link);
  // The envelope holds encoded bytes and not the record p, so p needs its own free.
  qnl_cell_conflux_link_payload_v1_free(p);
}

}  // namespace
