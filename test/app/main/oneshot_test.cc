// The one-shot commands, run as the program itself: what each prints, on
// which stream, and the exit status. Every run gets its own scratch
// directory and explicit configuration files, never the user's.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/crypt_ops/crypt_test_util.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct run_result {
  int status = -1;  // exit status; -1 when it did not exit in time, 128
                    // when a signal ended it
  double seconds = 0;  // how long it ran
  std::string out, err;
};

// RFC 2440 iterated and salted S2K with SHA-1, written from the RFC: hash
// salt || password repeated until COUNT bytes, at least once in full.
std::string rfc2440_s2k(const std::vector<unsigned char> &salt,
                        unsigned char count_byte, const std::string &pw) {
  const size_t count = size_t(16 + (count_byte & 15))
                       << ((count_byte >> 4) + 6);
  std::string block(salt.begin(), salt.end());
  block += pw;
  std::string input;
  while (input.size() < count)
    input += block;
  input.resize(std::max(count, block.size()));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  EVP_Digest(input.data(), input.size(), md, &md_len, EVP_sha1(), nullptr);
  std::string hex = crypt_test::hex(md, md_len);
  for (char &c : hex)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

class OneShot : public testing::Test {
 protected:
  void SetUp() override {
    write_config("");
    std::ofstream(defaults) << "";
  }

  void write_config(const std::string &extra) {
    std::ofstream(vekrc) << "DataDirectory " << (dir / "data").string()
                         << "\nSocksPort 0\n" << extra;
  }

  // Runs vek with the scratch configuration and ARGS, with INPUT as its
  // standard input; waits at most 60 s.
  run_result run(const std::vector<std::string> &args,
                 const fs::path &rc = {},
                 const std::string &input = {}) const {
    const char *build = getenv("VEK_BUILD_DIR");
    const std::string exe =
        std::string(build ? build : ".") + "/src/app/main/vek";
    std::vector<std::string> full = {exe, "-f",
                                     (rc.empty() ? vekrc : rc).string(),
                                     "--defaults-vekrc", defaults.string()};
    full.insert(full.end(), args.begin(), args.end());
    const fs::path out = dir / "stdout", err = dir / "stderr",
                   in = dir / "stdin";
    std::ofstream(in) << input;
    pid_t pid = fork();
    if (pid == 0) {
      setsid();  // no controlling terminal: prompts read standard input
      dup2(open(in.c_str(), O_RDONLY), 0);
      dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      setenv("HOME", dir.c_str(), 1);
      std::vector<char *> argv;
      for (auto &a : full)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    run_result r;
    const auto start = std::chrono::steady_clock::now();
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        r.seconds = std::chrono::duration<double>(
                        std::chrono::steady_clock::now() - start)
                        .count();
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (r.status < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  temp_dir scratch;
  fs::path dir = scratch.path(), vekrc = dir / "vekrc",
           defaults = dir / "defaults";
};

TEST_F(OneShot, HashPasswordIsTheRfc2440KeyOfAFreshSalt) {
  const std::string pw = "correct horse battery staple";
  const run_result a = run({"--hash-password", pw});
  const run_result b = run({"--hash-password", pw});
  ASSERT_EQ(0, a.status) << a.err;
  // Quiet level 1: only warnings may precede it; the hash is the last line.
  const std::string line = a.out.substr(a.out.rfind("16:"));
  ASSERT_EQ(62u, line.size()) << line;
  EXPECT_EQ('\n', line.back());
  const std::string hex = line.substr(3, 58);
  EXPECT_EQ(std::string::npos, hex.find_first_not_of("0123456789ABCDEF"));
  EXPECT_EQ("60", hex.substr(16, 2));
  const auto salt = crypt_test::unhex(hex.substr(0, 16));
  EXPECT_EQ(hex.substr(18), rfc2440_s2k(salt, 0x60, pw));
  EXPECT_NE(a.out.substr(a.out.rfind("16:")), b.out.substr(b.out.rfind("16:")))
      << "the salt must be new each time";
}

TEST_F(OneShot, VerifyConfigPrintsValidUnlessQuiet) {
  struct row {
    const char *name;
    std::vector<std::string> extra;
    bool prints;
  } rows[] = {
      {"normal", {}, true},
      {"quiet", {"--quiet"}, false},
      {"hush", {"--hush"}, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args = {"--verify-config"};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    const run_result res = run(args);
    EXPECT_EQ(0, res.status) << res.out << res.err;
    EXPECT_EQ(r.prints,
              res.out.find("Configuration was valid\n") != std::string::npos)
        << res.out;
  }
}

TEST_F(OneShot, VerifyConfigRejectsAnInvalidConfiguration) {
  write_config("NoSuchOption 1\n");
  const run_result res = run({"--verify-config"});
  EXPECT_EQ(1, res.status);
  EXPECT_EQ(std::string::npos, res.out.find("Configuration was valid"));
}

TEST_F(OneShot, DumpConfigModes) {
  std::ofstream(defaults) << "ContactInfo from the defaults file\n";
  write_config("MaxCircuitDirtiness 300\n");
  const run_result shrt = run({"--dump-config", "short"});
  const run_result full = run({"--dump-config", "full"});
  const run_result old = run({"--dump-config", "non-builtin"});
  ASSERT_EQ(0, shrt.status) << shrt.err;
  EXPECT_EQ("", shrt.err);
  EXPECT_NE(std::string::npos, shrt.out.find("MaxCircuitDirtiness 300"));
  EXPECT_EQ(std::string::npos, shrt.out.find("ContactInfo"))
      << "values the defaults file gives are not dumped in short form";
  ASSERT_EQ(0, full.status);
  EXPECT_NE(std::string::npos,
            full.out.find("ContactInfo from the defaults file"));
  EXPECT_GT(full.out.size(), shrt.out.size());
  EXPECT_EQ(0, old.status);
  EXPECT_EQ(shrt.out, old.out);
  EXPECT_EQ("'non-builtin' is deprecated; use 'short' instead.\n", old.err);

  for (const char *bad : {"", "Short", "fulll"}) {
    SCOPED_TRACE(bad);
    const run_result r = run({"--dump-config", bad});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("No valid argument to --dump-config found!\n"
              "Please select 'short' or 'full'.\n",
              r.err);
  }
}

TEST_F(OneShot, ShortDumpReadBackDumpsIdentically) {
  write_config("ContactInfo someone <someone@example.com>\n"
               "ExitPolicy reject *:25, accept *:*\n"
               "MaxCircuitDirtiness 5 minutes\n"
               "Log warn stderr\n"
               "NumEntryGuards 2\n");
  const run_result first = run({"--dump-config", "short"});
  ASSERT_EQ(0, first.status) << first.err;
  const fs::path again = dir / "vekrc.dumped";
  std::ofstream(again) << first.out;
  const run_result second = run({"--dump-config", "short"}, again);
  ASSERT_EQ(0, second.status) << second.err;
  EXPECT_EQ(first.out, second.out);
}

TEST_F(OneShot, KeyCommandsFailCleanlyWithoutRelayKeys) {
  struct row {
    const char *name;
    std::vector<std::string> args;
    std::string config;
    const char *out_has;  // logged (default log is standard output)
    const char *err_is;   // null: not checked
  } rows[] = {
      {"fingerprint of a bad key type", {"--list-fingerprint", "dsa"}, "",
       "If you give a key type, you must specify 'rsa' or 'ed25519'. "
       "Exiting.",
       nullptr},
      {"fingerprint of a client", {"--list-fingerprint"}, "",
       "Clients don't have long-term identity keys. Exiting.", nullptr},
      {"fingerprint of a relay", {"--list-fingerprint", "rsa"},
       "ORPort 127.0.0.1:9\nNickname oneshot\nAssumeReachable 1\n",
       "Error initializing keys; exiting.", nullptr},
      {"fingerprint of a relay without a nickname (Unnamed)",
       {"--list-fingerprint"}, "ORPort 127.0.0.1:9\nAssumeReachable 1\n",
       "Error initializing keys; exiting.", nullptr},
      {"key-expiration without kind", {"--key-expiration"}, "", "",
       "No valid argument to --key-expiration found!\n"
       "Currently recognised arguments are: 'sign'\n"},
      {"key-expiration of a bad kind", {"--key-expiration", "auth"}, "", "",
       "No valid argument to --key-expiration found!\n"
       "Currently recognised arguments are: 'sign'\n"},
      {"key-expiration sign", {"--key-expiration", "sign"}, "",
       "keys are not available", nullptr},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    write_config(r.config);
    const run_result res = run(r.args);
    EXPECT_EQ(1, res.status) << res.out << res.err;
    EXPECT_NE(std::string::npos, res.out.find(r.out_has)) << res.out;
    if (r.err_is) {
      EXPECT_EQ(r.err_is, res.err);
    }
  }
}

// Key generation, step by step over one key directory: each row runs one
// command after the rows above it and says what it must leave behind.
TEST_F(OneShot, KeyGenerationAndItsPassphrases) {
  const fs::path keys = dir / "data" / "keys";
  const fs::path master = keys / "ed25519_master_id_secret_key",
                 boxed = keys / "ed25519_master_id_secret_key_encrypted",
                 cert = keys / "ed25519_signing_cert",
                 family = dir / "fam.secret_family_key";
  const std::string fam = (dir / "fam").string();
  struct row {
    const char *name;
    std::vector<std::string> args;
    std::string input;       // standard input
    int status;
    const char *out_has;     // on standard output (the log, and results)
    const char *err_has;     // on standard error
    std::vector<fs::path> present, absent;
    bool new_signing_cert;   // the signing certificate was made again
  } rows[] = {
      {"first keygen with a passphrase from a descriptor",
       {"--keygen", "--passphrase-fd", "0"}, "secret one", 0,
       "because I don't have one", "", {boxed, cert}, {master}, true},
      {"a wrong passphrase fails once",
       {"--keygen", "--passphrase-fd", "0"}, "secret two", 1,
       "Wrong passphrase for", "", {boxed, cert}, {master}, false},
      {"an empty descriptor fails",
       {"--keygen", "--passphrase-fd", "0"}, "", 1, "Missing identity key",
       "", {boxed}, {master}, false},
      {"passphrases off cannot open the box and fail once",
       {"--keygen", "--no-passphrase"}, "", 1, "Wrong passphrase for", "",
       {boxed}, {master}, false},
      {"the right passphrase signs a new signing key",
       {"--keygen", "--passphrase-fd", "0"}, "secret one", 0,
       "you asked me to make one with --keygen", "", {boxed, cert}, {master},
       true},
      {"a family key", {"--keygen-family", fam}, "", 0, "FamilyId ", "",
       {family, dir / "fam.public_family_id"}, {}, false},
      {"a second family key with the same name is refused",
       {"--keygen-family", fam}, "", 1,
       "already exists. Refusing to overwrite existing family key.", "",
       {family}, {}, false},
  };
  std::string last_cert;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string family_before = slurp(family);
    const run_result res = run(r.args, {}, r.input);
    EXPECT_EQ(r.status, res.status) << res.out << res.err;
    EXPECT_LT(res.seconds, 30) << "a failure must not wait for input";
    EXPECT_NE(std::string::npos, res.out.find(r.out_has)) << res.out;
    EXPECT_NE(std::string::npos, res.err.find(r.err_has)) << res.err;
    for (const fs::path &p : r.present)
      EXPECT_TRUE(fs::exists(p)) << p;
    for (const fs::path &p : r.absent)
      EXPECT_FALSE(fs::exists(p)) << p;
    const std::string now_cert = slurp(cert);
    EXPECT_EQ(r.new_signing_cert, now_cert != last_cert);
    last_cert = now_cert;
    if (r.status != 0 && family_before != "<missing>") {
      EXPECT_EQ(family_before, slurp(family)) << "a refusal overwrote it";
    }
  }
}

// Without passphrases the first keygen writes the master key in the
// clear and says so.
TEST_F(OneShot, KeygenWithoutPassphraseWritesThePlainKey) {
  const run_result res = run({"--keygen", "--no-passphrase"});
  EXPECT_EQ(0, res.status) << res.out << res.err;
  EXPECT_EQ("Not encrypting the secret key.\n", res.err);
  const fs::path keys = dir / "data" / "keys";
  for (const char *name :
       {"ed25519_master_id_secret_key", "ed25519_master_id_public_key",
        "ed25519_signing_secret_key", "ed25519_signing_cert"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(keys / name));
    EXPECT_EQ(0600, mode_of((keys / name).string()));
  }
  EXPECT_FALSE(fs::exists(keys / "ed25519_master_id_secret_key_encrypted"));
  EXPECT_EQ(0700, mode_of(keys.string()));
}

// The key-expiration command never stops hard when the relay's RSA
// identity key cannot be loaded: it answers 1, in a moment, by exiting.
TEST_F(OneShot, KeyExpirationWithAnUnreadableIdentityKeyAnswersOne) {
  write_config("ORPort 127.0.0.1:9\nNickname oneshot\n");
  fs::create_directories(dir / "data" / "keys" / "secret_id_key");
  const run_result res = run({"--key-expiration", "sign"});
  EXPECT_EQ(1, res.status) << res.out << res.err;
  EXPECT_LT(res.seconds, 30);
  EXPECT_EQ("", res.err);
}

// Needs the relay's RSA keys (init_keys), which this branch does not
// load yet: enable once they are there.
TEST_F(OneShot, DISABLED_KeyExpirationReportsTheSigningCertificate) {
  write_config("ORPort 127.0.0.1:9\nNickname oneshot\n");
  ASSERT_EQ(0, run({"--keygen", "--no-passphrase"}).status);
  struct row {
    const char *name;
    std::vector<std::string> args;
    const char *digits;  // what the time may be made of
  } rows[] = {
      {"iso8601", {"--key-expiration", "sign"}, "0123456789-: "},
      {"timestamp",
       {"--key-expiration", "sign", "--format", "timestamp"},
       "0123456789"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    const run_result res = run(r.args);
    EXPECT_EQ(0, res.status) << res.out << res.err;
    const std::string prefix = "signing-cert-expiry: ";
    ASSERT_EQ(0u, res.err.find(prefix)) << res.err;
    ASSERT_EQ('\n', res.err.back());
    const std::string when =
        res.err.substr(prefix.size(), res.err.size() - prefix.size() - 1);
    EXPECT_FALSE(when.empty());
    EXPECT_EQ(std::string::npos, when.find_first_not_of(r.digits)) << when;
    EXPECT_NE(std::string::npos, res.out.find("The signing certificate "
                                              "stored in "))
        << res.out;
  }
}

// Passphrases typed at a terminal (here: standard input, there being no
// terminal): a new one is asked twice until both agree, a wrong one is
// asked again.
TEST_F(OneShot, KeygenPassphrasesAtTheTerminal) {
  const fs::path boxed =
      dir / "data" / "keys" / "ed25519_master_id_secret_key_encrypted";
  const run_result made =
      run({"--keygen"}, {}, "one\ntwo\nthree\nthree\n");
  EXPECT_EQ(0, made.status) << made.out << made.err;
  EXPECT_NE(std::string::npos, made.err.find("Enter new passphrase:"))
      << made.err;
  EXPECT_NE(std::string::npos, made.err.find("       One more time:"))
      << made.err;
  EXPECT_EQ(1, count_of(made.err, "That didn't match.\n")) << made.err;
  EXPECT_TRUE(fs::exists(boxed));

  const run_result again = run({"--keygen"}, {}, "wrong\nthree\n");
  EXPECT_EQ(0, again.status) << again.out << again.err;
  EXPECT_EQ(2, count_of(again.err, "Enter passphrase for master key:"))
      << again.err;

  // At the end of its input a terminal answers "" for ever: one empty
  // answer ends the asking.
  const run_result gave_up = run({"--keygen"}, {}, "wrong\n");
  EXPECT_EQ(1, gave_up.status) << gave_up.out << gave_up.err;
  EXPECT_LT(gave_up.seconds, 30);
  EXPECT_EQ(2, count_of(gave_up.err, "Enter passphrase for master key:"))
      << gave_up.err;
}

}  // namespace
