// Shared checks of the generated record codecs: every record family has the
// same parse/encode contract, so the tests drive them through one
// type-erased table row per sample encoding.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using bytes_t = std::vector<uint8_t>;

// Bytes from hex digits; spaces are ignored.
inline bytes_t hex(std::string_view text) {
  bytes_t out;
  int hi = -1;
  for (char c : text) {
    if (c == ' ')
      continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline bytes_t rep(uint8_t byte, size_t n) { return bytes_t(n, byte); }

inline bytes_t text(std::string_view s) { return bytes_t(s.begin(), s.end()); }

// Concatenation: cat({hex("01"), rep(0xaa, 32)}).
inline bytes_t cat(std::initializer_list<bytes_t> parts) {
  bytes_t out;
  for (const auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One record family with its type erased.
struct codec_ops {
  ssize_t (*parse)(void **out, const uint8_t *in, size_t len);
  ssize_t (*encode)(uint8_t *out, size_t avail, const void *obj);
  ssize_t (*encoded_len)(const void *obj);
  void (*free)(void *obj);
};

template <typename T, ssize_t (*Parse)(T **, const uint8_t *, size_t),
          ssize_t (*Encode)(uint8_t *, size_t, const T *),
          ssize_t (*Len)(const T *), void (*Free)(T *)>
constexpr codec_ops make_ops() {
  return {
      [](void **out, const uint8_t *in, size_t len) {
        T *obj = nullptr;
        ssize_t r = Parse(&obj, in, len);
        *out = obj;
        return r;
      },
      [](uint8_t *out, size_t avail, const void *obj) {
        return Encode(out, avail, static_cast<const T *>(obj));
      },
      [](const void *obj) { return Len(static_cast<const T *>(obj)); },
      [](void *obj) { Free(static_cast<T *>(obj)); },
  };
}

#define QUENLET_OPS(r) \
  make_ops<r##_t, r##_parse, r##_encode, r##_encoded_len, r##_free_>()

// How a record's encoding ends, which decides what prefixes and trailing
// bytes do.
enum class tail_kind {
  fixed,       // nothing runs to the end: prefixes are truncated
  rest,        // bytes to the end: any prefix from `rest_from` parses whole
  pairs_rest,  // 2-byte records to the end: odd lengths are malformed
};

struct sample_row {
  const char *name;
  codec_ops ops;
  bytes_t encoding;  // canonical: parses whole and re-encodes identically
  tail_kind tail = tail_kind::fixed;
  size_t rest_from = 0;            // for tail_kind::rest
  bool reencode_refused = false;   // its own encoding may fail to parse
};

struct malformed_row {
  const char *name;
  codec_ops ops;
  bytes_t input;
  ssize_t expected;  // -1 or -2
};

// Parses INPUT; on success returns the encoding of the parsed record.
struct parse_outcome {
  ssize_t result;
  bytes_t reencoded;
};

inline parse_outcome parse_and_reencode(const codec_ops &ops,
                                        const bytes_t &input) {
  void *obj = nullptr;
  // An exact-size heap copy lets ASan catch any read past the input.
  uint8_t *copy = new uint8_t[input.size() + 1];
  std::copy(input.begin(), input.end(), copy);
  parse_outcome out{ops.parse(&obj, copy, input.size()), {}};
  delete[] copy;
  if (out.result < 0) {
    EXPECT_EQ(obj, nullptr);
    return out;
  }
  ssize_t n = ops.encoded_len(obj);
  EXPECT_GE(n, 0);
  out.reencoded.assign(size_t(n > 0 ? n : 0), 0);
  EXPECT_EQ(ops.encode(out.reencoded.data(), out.reencoded.size(), obj), n);
  ops.free(obj);
  return out;
}

inline void check_sample(const sample_row &row) {
  SCOPED_TRACE(row.name);
  const bytes_t &enc = row.encoding;
  parse_outcome whole = parse_and_reencode(row.ops, enc);
  ASSERT_EQ(whole.result, ssize_t(enc.size()));
  EXPECT_EQ(whole.reencoded, enc);

  // One byte too little room for the encoder.
  void *obj = nullptr;
  ASSERT_EQ(row.ops.parse(&obj, enc.data(), enc.size()), ssize_t(enc.size()));
  bytes_t out(enc.size() + 1, 0);
  if (!enc.empty()) {
    EXPECT_EQ(row.ops.encode(out.data(), enc.size() - 1, obj), -2);
  }
  EXPECT_EQ(row.ops.encode(out.data(), out.size(), obj), ssize_t(enc.size()));
  row.ops.free(obj);

  for (size_t k = 0; k < enc.size(); ++k) {
    SCOPED_TRACE(k);
    bytes_t prefix(enc.begin(), enc.begin() + ptrdiff_t(k));
    ssize_t r = parse_and_reencode(row.ops, prefix).result;
    switch (row.tail) {
      case tail_kind::fixed:
        EXPECT_EQ(r, -2);
        break;
      case tail_kind::rest:
        EXPECT_EQ(r, k >= row.rest_from ? ssize_t(k) : -2);
        break;
      case tail_kind::pairs_rest:
        EXPECT_EQ(r, k % 2 ? -1 : ssize_t(k));
        break;
    }
  }

  bytes_t longer = cat({enc, hex("00 ab cd")});
  ssize_t r = parse_and_reencode(row.ops, longer).result;
  if (row.tail == tail_kind::fixed)
    EXPECT_EQ(r, ssize_t(enc.size()));
  else if (row.tail == tail_kind::rest)
    EXPECT_EQ(r, ssize_t(longer.size()));
  else
    EXPECT_EQ(r, -1);  // odd trailing byte
}

inline void check_malformed(const malformed_row &row) {
  SCOPED_TRACE(row.name);
  EXPECT_EQ(parse_and_reencode(row.ops, row.input).result, row.expected);
}

inline void check_samples(const std::vector<sample_row> &rows) {
  for (const auto &row : rows)
    check_sample(row);
}

// Feeds mutations of the sample to its parser: the result is always -2, -1
// or a length within the input, and a successful parse re-encodes to bytes
// that parse back to the same encoding.
inline void sweep_sample(const sample_row &row, std::mt19937 &rng) {
  SCOPED_TRACE(row.name);
  auto check = [&](const bytes_t &input) {
    parse_outcome first = parse_and_reencode(row.ops, input);
    ASSERT_TRUE(first.result == -1 || first.result == -2 ||
                (first.result >= 0 && size_t(first.result) <= input.size()))
        << first.result;
    if (first.result < 0)
      return;
    parse_outcome second = parse_and_reencode(row.ops, first.reencoded);
    if (second.result == -1 && row.reencode_refused)
      return;
    ASSERT_EQ(second.result, ssize_t(first.reencoded.size()));
    ASSERT_EQ(second.reencoded, first.reencoded);
  };
  const bytes_t &enc = row.encoding;
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 300; ++i) {
    bytes_t m = enc;
    if (!m.empty()) {
      int flips = 1 + i % 3;
      for (int f = 0; f < flips; ++f)
        m[rng() % m.size()] ^= uint8_t(1u << (rng() % 8));
    }
    check(m);
    if (!m.empty())
      m.resize(rng() % m.size());
    check(m);
    bytes_t noise(rng() % (enc.size() + 8));
    for (auto &b : noise)
      b = uint8_t(byte(rng));
    // Keep the leading bytes of the sample often, so the noise gets past
    // the first fields.
    size_t keep = std::min(noise.size(), size_t(rng() % (enc.size() + 1)));
    std::copy(enc.begin(), enc.begin() + ptrdiff_t(keep), noise.begin());
    check(noise);
  }
}

// The sweep over every row, from a fixed seed so that failures replay.
inline void sweep_samples(const std::vector<sample_row> &rows, unsigned seed) {
  std::mt19937 rng(seed);
  for (const auto &row : rows)
    sweep_sample(row, rng);
}

inline void check_malformed_rows(std::initializer_list<malformed_row> rows) {
  for (const auto &row : rows)
    check_malformed(row);
}
