#include "lib/encoding/pem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *kType = "RSA PUBLIC KEY";

std::string payload(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i)
    s += char(i * 7);
  return s;
}

std::string pem(const std::string &data) {
  std::vector<char> out(pem_encoded_size(data.size(), kType));
  EXPECT_EQ(0, pem_encode(out.data(), out.size(), data.data(), data.size(),
                          kType));
  return out.data();
}

// Decodes TEXT; "<-1>" on failure.
std::string unpem(const std::string &text, const char *type = kType) {
  std::vector<char> out(text.size());
  const int n = pem_decode(out.data(), out.size(), text.data(), text.size(),
                           type);
  return n < 0 ? "<-1>" : std::string(out.data(), size_t(n));
}

TEST(Pem, EncodesIn64ColumnLinesAndFillsItsSize) {
  const std::string data = payload(100);
  const std::string text = pem(data);
  EXPECT_EQ(pem_encoded_size(data.size(), kType), text.size() + 1);
  EXPECT_EQ(0u, text.find("-----BEGIN RSA PUBLIC KEY-----\n"));
  const size_t body = strlen("-----BEGIN RSA PUBLIC KEY-----\n");
  EXPECT_EQ('\n', text[body + 64]);
  EXPECT_EQ(text.size() - strlen("-----END RSA PUBLIC KEY-----\n"),
            text.rfind("-----END RSA PUBLIC KEY-----\n"));
  EXPECT_EQ(data, unpem(text));
}

TEST(Pem, EncodeRefusesShortBuffers) {
  const std::string data = payload(10);
  const size_t need = pem_encoded_size(data.size(), kType);
  for (size_t len : {size_t(5), size_t(40), need - 1}) {
    SCOPED_TRACE(len);
    std::vector<char> out(len);
    EXPECT_EQ(-1, pem_encode(out.data(), len, data.data(), data.size(), kType));
  }
}

TEST(Pem, Decoding) {
  const std::string data = payload(50);
  const std::string good = pem(data);
  const std::string body = good.substr(good.find('\n'));
  struct Row {
    const char *name;
    std::string text;
    std::string want;
  } rows[] = {
      {"plain", good, data},
      {"comments and blank lines first", "# key\n\n  # more\n" + good, data},
      {"blanks and CR after BEGIN",
       "-----BEGIN RSA PUBLIC KEY----- \t\r" + body, data},
      {"text after END", good + "trailing junk\n", data},
      {"text after BEGIN", "-----BEGIN RSA PUBLIC KEY----- x" + body, "<-1>"},
      {"no newline after BEGIN", "-----BEGIN RSA PUBLIC KEY-----", "<-1>"},
      {"no END", good.substr(0, good.find("-----END")), "<-1>"},
      {"other type", "-----BEGIN RSA PRIVATE KEY-----" + body, "<-1>"},
      {"bad base64", "-----BEGIN RSA PUBLIC KEY-----\n!!!!\n"
                     "-----END RSA PUBLIC KEY-----\n", "<-1>"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.want, unpem(row.text));
  }
}

}  // namespace
