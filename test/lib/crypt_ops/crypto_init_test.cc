// The crypto subsystem row: option validation, one-time set-up, engines,
// version strings and their log lines.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <cstddef>
#include <string>

#include "lib/confmgt/config_format.h"
#include "lib/confmgt/confmgt.h"
#include "ext/siphash/siphash.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_openssl_mgt.h"
#include "lib/crypt_ops/crypto_options.h"
#include "lib/crypt_ops/crypto_sys.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"
#include "support/owned_strings.h"

namespace {

// A null error in a row means that validation must succeed and leave msg null. A directory alone
// is refused, because it says where to look but not which engine to load.
TEST(CryptoOptions, Validation) {
  char name[] = "dynamic", dir[] = "/usr/lib/engines";
  struct row {
    const char *name;
    char *accel_name;
    char *accel_dir;
    const char *error;
  } rows[] = {
      {"nothing", nullptr, nullptr, nullptr},
      {"name_only", name, nullptr, nullptr},
      {"name_and_dir", name, dir, nullptr},
      {"dir_without_name", nullptr, dir,
       "Can't use hardware crypto accelerator dir without engine name."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The values are, in order, the magic number, HardwareAccel, AccelName and AccelDir.
    crypto_options_t opts{CRYPTO_OPTIONS_MAGIC, 0, r.accel_name, r.accel_dir};
    char *msg = nullptr;
    EXPECT_EQ(r.error ? -1 : 0, crypto_options_validate(&opts, &msg));
    if (r.error)
      EXPECT_EQ(r.error, take(msg));
    else
      EXPECT_EQ(nullptr, msg);
  }
}

// The options block read through a configuration manager, as a sub-object
// of a small top-level object.
class CryptoOptionsFormat : public ::testing::Test {
 protected:
  // The smallest object that can carry the options block: a magic number and the suite pointer
  // through which the manager reaches sub-objects. top_format describes it by the offsets of these
  // two fields.
  struct top_t {
    uint32_t magic;
    config_suite_t *suite;
  };
  static constexpr config_var_t kNoVars[] = {config_var_end()};
  static constexpr config_format_t top_format() {
    config_format_t fmt{};
    fmt.size = sizeof(top_t);
    fmt.magic = {"top_t", 0x70700001, offsetof(top_t, magic)};
    fmt.vars = kNoVars;
    fmt.has_config_suite = true;
    fmt.config_suite_offset = offsetof(top_t, suite);
    return fmt;
  }
  // Declared here and defined after the class, because top_format cannot be used in a constant
  // initializer until the class is complete.
  static const config_format_t kTopFormat;

  // The format has to be added before the manager is frozen, and objects are made after that. idx_
  // is the block's place in the manager, which block() uses to find it again.
  void SetUp() override {
    init_logging(1);
    ASSERT_EQ(0, crypto_early_init());  // freezing needs the SipHash key
    mgr_ = config_mgr_new(&kTopFormat);
    idx_ = config_mgr_add_format(mgr_, &crypto_options_fmt);
    config_mgr_freeze(mgr_);
  }
  void TearDown() override { config_mgr_free(mgr_); }

  // A new object with defaults and then TEXT assigned.
  void *load(const char *text) {
    void *obj = config_new(mgr_);
    // Sets the defaults first, so options that the text does not mention keep them.
    config_init(mgr_, obj);
    config_line_t *lines = nullptr;
    EXPECT_EQ(0, config_get_lines(text, &lines, 0));
    char *msg = nullptr;
    EXPECT_EQ(0, config_assign(mgr_, obj, lines, 0, &msg));
    vek_free(msg);
    // The lines are freed while the object lives on, so it must not depend on their storage. The
    // caller owns the object and releases it with config_free.
    config_free_lines(lines);
    return obj;
  }
  const crypto_options_t *block(const void *obj) const {
    // The pointer leads into obj and is not to be used once obj has been freed.
    return static_cast<const crypto_options_t *>(
        config_mgr_get_obj(mgr_, obj, idx_));
  }
  // config_validate's result and message.
  int validate(const void *old, void *obj, std::string *msg_out) {
    // Copies the message into a std::string and frees the original, so callers have nothing to
    // release; no message becomes an empty string.
    char *msg = nullptr;
    const int r = config_validate(mgr_, old, obj, &msg);
    *msg_out = msg ? msg : "";
    vek_free(msg);
    return r;
  }

  config_mgr_t *mgr_ = nullptr;
  int idx_ = -1;
};
const config_format_t CryptoOptionsFormat::kTopFormat =
    CryptoOptionsFormat::top_format();

TEST_F(CryptoOptionsFormat, ReadValidateAndFixedWhileRunning) {
  void *defaults = load("");
  EXPECT_EQ(CRYPTO_OPTIONS_MAGIC, block(defaults)->magic);
  EXPECT_EQ(0, block(defaults)->HardwareAccel);
  EXPECT_EQ(nullptr, block(defaults)->AccelName);
  std::string msg;
  // With a null old object there is nothing to compare with, so just the values themselves are
  // checked, as at start-up.
  EXPECT_EQ(0, validate(nullptr, defaults, &msg)) << msg;

  void *accel = load("HardwareAccel 1\nAccelName !rdrand\n");
  EXPECT_EQ(1, block(accel)->HardwareAccel);
  EXPECT_STREQ("!rdrand", block(accel)->AccelName);
  EXPECT_EQ(0, validate(nullptr, accel, &msg)) << msg;
  // The result tells the kinds of failure apart: -2 here for a change that is not allowed while
  // running, -4 below for options that the block's own validation refuses. The name differs as
  // well, but the message speaks of HardwareAccel alone.
  EXPECT_EQ(-2, validate(defaults, accel, &msg));
  EXPECT_EQ("While Vek is running, changing HardwareAccel is not allowed",
            msg);

  void *dir_only = load("AccelDir /usr/lib/engines\n");
  EXPECT_EQ(-4, validate(nullptr, dir_only, &msg));
  EXPECT_EQ("Can't use hardware crypto accelerator dir without engine name.",
            msg);
  config_free(mgr_, defaults);
  config_free(mgr_, accel);
  config_free(mgr_, dir_only);
}

// Cuts the product name and the date from a full OpenSSL version text. The LibreSSL text and the
// two-part "OpenSSL 3.0" do not fit that pattern and come back whole.
TEST(CryptoOpenssl, ShortVersion) {
  EXPECT_EQ("3.5.9", take(crypto_openssl_short_version(
                         "OpenSSL 3.5.9 29 Sep 2026")));
  EXPECT_EQ("LibreSSL 3.8.2", take(crypto_openssl_short_version(
                                  "LibreSSL 3.8.2")));
  EXPECT_EQ("OpenSSL 3.0", take(crypto_openssl_short_version(
                               "OpenSSL 3.0")));
}

TEST(CryptoOpenssl, VersionMatchMessages) {
  // The numbers are in hex with the major version in the top digit, then two digits for the minor
  // version, and the patch in the two digits before the last. So 30500090 is 3.5.9, and 30000130
  // is 3.0.19, as 0x13 = 19. Severity grows with the difference: info when equal, notice for
  // another patch, warning for another minor version.
  struct row {
    const char *name;
    unsigned long run_num;
    const char *run_short;
    int severity;
    const char *text;
  } rows[] = {
      {"same", 0x30500090ul, "3.5.9", LOG_INFO,
       "OpenSSL version matches version from headers (30500090: 3.5.9)."},
      {"other_patch", 0x30500030ul, "3.5.3", LOG_NOTICE,
       "We compiled with OpenSSL 30500090: OpenSSL 3.5.9 29 Sep 2026 and we "
       "are running with OpenSSL 30500030: 3.5.3. These two versions should "
       "be binary compatible."},
      {"other_minor", 0x30000130ul, "3.0.19", LOG_WARN,
       "(Compiled with 30500090: OpenSSL 3.5.9 29 Sep 2026; running with "
       "30000130: 3.0.19)."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    log_capture logs;
    // The header side stays fixed at 3.5.9 and just the running side varies, so the result does
    // not depend on the library the test is built with.
    crypto_openssl_log_version_match(0x30500090ul,
                                     "OpenSSL 3.5.9 29 Sep 2026", "3.5.9",
                                     r.run_num, r.run_short);
    EXPECT_TRUE(logs.has(r.severity, r.text)) << logs.dump();
  }
}

// Each test starts from a torn-down subsystem.
class CryptoInitTest : public ::testing::Test {
 protected:
  // Set-up happens once per process, so without this clean-up a test would find the state left by
  // an earlier one and its calls would do nothing.
  void SetUp() override {
    init_logging(1);
    crypto_global_cleanup();
  }
  void TearDown() override {
    crypto_global_cleanup();
    ASSERT_EQ(0, crypto_early_init());  // leave it usable for other tests
  }
};

TEST_F(CryptoInitTest, EarlyInitRunsOnce) {
  {
    // The inner block ends this capture before the second one starts, so the lines of the first
    // call cannot be counted for the second.
    log_capture logs;
    EXPECT_EQ(0, crypto_early_init());
    EXPECT_TRUE(logs.has("OpenSSL version")) << logs.dump();
  }
  log_capture logs;
  EXPECT_EQ(0, crypto_early_init());
  // Silence is the sign that the second call returned early: a repeated set-up would log the
  // version line again.
  EXPECT_EQ(0u, logs.all().size()) << logs.dump();
  // Asking for a key when one is already installed reports success.
  EXPECT_EQ(0, crypto_init_siphash_key());
}

// A key installed before start-up (tests install a fixed one) is kept:
// installing a second would end the process.
TEST_F(CryptoInitTest, StartUpKeepsAnInstalledSipHashKey) {
  const sipkey fixed = {1, 2};
  siphash_set_global_key(&fixed);
  ASSERT_EQ(0, crypto_early_init());
  const uint8_t msg[3] = {1, 2, 3};
  // siphash24g hashes with the global key, so an equal result shows that the fixed key is still
  // the one in use after start-up.
  EXPECT_EQ(siphash24(msg, sizeof(msg), &fixed), siphash24g(msg, sizeof(msg)));
  crypto_global_cleanup();
  // Clean-up also forgets the key, which is what allows the next start-up to install one.
  EXPECT_FALSE(siphash_global_key_is_set());
}

// Calls the hooks through the subsystem row in the order of a process's life: initialize, then the
// options, then shutdown.
TEST_F(CryptoInitTest, RowHooks) {
  EXPECT_STREQ("crypto", sys_crypto.name);
  EXPECT_EQ(-60, sys_crypto.level);
  EXPECT_TRUE(sys_crypto.supported);
  ASSERT_EQ(0, sys_crypto.initialize());
  // These two hooks return nothing, so the test just shows that they can run after initialization.
  sys_crypto.thread_cleanup();
  sys_crypto.prefork();
  crypto_options_t opts{CRYPTO_OPTIONS_MAGIC, 0, nullptr, nullptr};
  log_capture logs;
  EXPECT_EQ(0, sys_crypto.set_options(&opts));
  EXPECT_TRUE(logs.has(LOG_INFO, "NOT using OpenSSL engine support."));
  // With neither HardwareAccel nor a name set, engine support is left out altogether and no engine
  // is listed for the algorithms.
  EXPECT_FALSE(logs.has("Default OpenSSL engine")) << logs.dump();
  // TearDown still calls crypto_global_cleanup after this, so shutdown and clean-up have to be
  // able to follow one another.
  sys_crypto.shutdown();
}

TEST_F(CryptoInitTest, OptionsApplyOnlyOnce) {
  char missing[] = "!no-such-engine-here";
  crypto_options_t opts{CRYPTO_OPTIONS_MAGIC, 0, nullptr, nullptr};
  ASSERT_EQ(0, crypto_set_options(&opts));
  // Later options are ignored: they cannot change while running.
  crypto_options_t required{CRYPTO_OPTIONS_MAGIC, 1, missing, nullptr};
  // If they were applied, these options would give -1, as the required_missing row in the Engines
  // test shows. The 0 therefore proves that they were not looked at.
  EXPECT_EQ(0, crypto_set_options(&required));
}

// A leading "!" marks an engine as required: failing to load it ends in -1, while without the mark
// the failure is logged and set-up goes on with 0. The mark is not part of the name, as the logged
// text shows. A name alone is enough to start engine support, even with HardwareAccel at 0.
TEST_F(CryptoInitTest, Engines) {
  char required_name[] = "!no-such-engine-here";
  char optional_name[] = "no-such-engine-here";
  char dir[] = "/nonexistent/engines";
  struct row {
    const char *name;
    int hardware_accel;
    char *accel_name;
    char *accel_dir;
    int result;
    const char *text;  // a line that must appear
  } rows[] = {
      {"required_missing", 0, required_name, nullptr, -1,
       "Unable to load required dynamic OpenSSL engine "
       "\"no-such-engine-here\"."},
      {"optional_missing", 0, optional_name, nullptr, 0,
       "Unable to load dynamic OpenSSL engine \"no-such-engine-here\"."},
      {"optional_missing_dir", 0, optional_name, dir, 0,
       "Trying to load dynamic OpenSSL engine \"no-such-engine-here\" via "
       "path \"/nonexistent/engines\"."},
      {"accel_without_name", 1, nullptr, nullptr, 0,
       "Initializing OpenSSL engine support."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Options take effect once per set-up, so without this clean-up every row after a successful
    // one would return 0 without trying its engine.
    crypto_global_cleanup();
    crypto_options_t opts{CRYPTO_OPTIONS_MAGIC, r.hardware_accel,
                          r.accel_name, r.accel_dir};
    log_capture logs;
    EXPECT_EQ(r.result, crypto_set_options(&opts));
    EXPECT_TRUE(logs.has(r.text)) << logs.dump();
    // A failure must end with the error line for the whole subsystem. After a success the log
    // names what serves RSA, either an engine or the default implementation, and both wordings are
    // accepted because it depends on the machine.
    if (r.result < 0)
      EXPECT_TRUE(logs.has(LOG_ERR, "Unable to initialize the crypto "
                                    "subsystem. Exiting.")) << logs.dump();
    else
      EXPECT_TRUE(logs.has("implementation for RSA") ||
                  logs.has("Default OpenSSL engine for RSA"))
          << logs.dump();
  }
}

TEST_F(CryptoInitTest, LibraryNames) {
  EXPECT_STREQ("OpenSSL", crypto_get_library_name());
  EXPECT_EQ(0, vek_is_using_nss());
  const std::string run = crypto_get_library_version_string();
  // The short version has to be a piece of the library's full text, so the test holds for
  // whichever release it runs with.
  EXPECT_NE(std::string::npos,
            std::string(OpenSSL_version(OPENSSL_VERSION)).find(run));
  const std::string hdr = crypto_get_header_version_string();
  EXPECT_NE(std::string::npos, std::string(OPENSSL_VERSION_TEXT).find(hdr));
  // A space would mean that the product name or the date was left in.
  EXPECT_EQ(std::string::npos, hdr.find(' '));
}

}  // namespace
