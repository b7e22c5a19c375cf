// Loading, creating and repairing one Ed25519 key and its certificate.
#include "feature/keymgt/ed_keyfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "app/config/or_options_st.h"
#include "feature/keymgt/encrypted_key.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"

namespace {

constexpr char kCertType[] = "ed25519v1-cert";
constexpr size_t kCertMax = 256;

using keypair_ptr =
    std::unique_ptr<ed25519_keypair_t, free_with<ed25519_keypair_free_>>;

// Meaningful only straight after a failed read: another library call in between may overwrite
// errno and make a missing file look like a different error.
bool missing_file_error(void) { return errno == ENOENT; }

// One file of the key: whether it was there before the call and whether
// the call wrote it. A failed call removes what it made, never a file it
// found: rewriting one under a new passphrase must not lose the key.
struct key_file_t {
  std::string name;
  bool existed = false, wrote = false;

  // Must run before anything is written. Every status but missing, an error included, counts as
  // existing, so a file whose state is unclear is not deleted later.
  void set(std::string fname) {
    name = std::move(fname);
    existed = file_status(name.c_str()) != FILE_STATUS_MISSING;
  }
  void remove_if_made() const {
    if (wrote && !existed)
      vek_unlink(name.c_str());
  }
};

// One call of ed_key_init_from_file: its arguments, what it found, and
// the files it made (removed again when the call fails).
class ed_key_loader {
 public:
  ed_key_loader(const char *fname, uint32_t flags, int severity,
                const ed25519_keypair_t *signing_key, time_t now,
                time_t lifetime, uint8_t cert_type, const or_options_t *options)
      : flags_(flags),
        severity_(severity),
        signing_key_(signing_key),
        now_(now),
        lifetime_(lifetime),
        cert_type_(cert_type),
        newpass_(options && options->keygen_newpass),
        tag_("type" + std::to_string(int(cert_type))),
        keypair_(static_cast<ed25519_keypair_t *>(
            vek_malloc_zero(sizeof(ed25519_keypair_t)))) {
    const std::string base = fname;
    // With a given path both secret names are the same file, a case that read_secret and
    // write_secret test for. The public key and the certificate still get their suffixes.
    const bool given = flags & KEYFILE_GIVEN_PATH;
    secret_file_.set(given ? base : base + "_secret_key");
    encrypted_file_.set(given ? base : base + "_secret_key_encrypted");
    public_file_.set(base + "_public_key");
    cert_file_.set(base + "_cert");
  }
  // Runs on each way out of ed_key_init_from_file, so a step that fails only has to return; it
  // need not clean up files itself.
  ~ed_key_loader() {
    if (!succeeded_)
      remove_written_files();
  }

  ed25519_keypair_t *run(vek_cert_t **cert_out);

 private:
  bool has(uint32_t flag) const { return (flags_ & flag) != 0; }
  // Without KEYFILE_STRICT_READ an unreadable file is treated like a missing one, and later steps
  // may write over it.
  bool read_error_is_fatal() const {
    return has(KEYFILE_STRICT_READ) && !missing_file_error();
  }

  bool read_secret();
  bool read_encrypted_secret();
  bool check_secret();
  bool read_public();
  bool public_without_secret_ok() const;
  bool nothing_found_ok() const;
  bool make_new();
  bool write_new();
  bool write_secret();
  bool load_cert();
  void check_cert(vek_cert_ptr *cert) const;
  bool make_cert();
  void remove_written_files();

  const uint32_t flags_;
  const int severity_;
  const ed25519_keypair_t *signing_key_;
  const time_t now_, lifetime_;
  const uint8_t cert_type_;
  const bool newpass_;
  // For certificate type 4 this is "type4". The same text is written and expected back, so a file
  // made for another type is refused.
  const std::string tag_;
  key_file_t secret_file_, encrypted_file_, public_file_, cert_file_;

  keypair_ptr keypair_;
  vek_cert_ptr cert_;
  string_ptr got_tag_;          // tag of the secret key file that was read
  // Borrows the buffer of a key_file_t name, so those names must not change once the constructor
  // is done.
  const char *read_from_ = "";  // the file the secret key came from
  bool have_secret_ = false, have_public_ = false;
  bool encrypted_exists_ = false, made_new_ = false, succeeded_ = false;
  bool drop_plain_secret_ = false;
};

// First gathers what exists, then decides: neither half found calls for a new key, a public half
// alone needs permission, and a secret half is enough to go on. Writing and certificate work come
// last. Key pair and certificate stay owned by the loader until everything has succeeded, so an
// early return frees them.
ed25519_keypair_t *ed_key_loader::run(vek_cert_t **cert_out) {
  vek_assert(!(has(KEYFILE_STRICT_READ) && has(KEYFILE_WANT_CERT)));
  if (!read_secret() || !read_encrypted_secret() || !check_secret() ||
      !read_public())
    return nullptr;
  if (!have_secret_ && !have_public_) {
    if (!nothing_found_ok() || !make_new())
      return nullptr;
  } else if (!have_secret_ && !public_without_secret_ok()) {
    return nullptr;
  }
  // A new key already has any certificate it needs from make_new, and write_new stores it, so
  // load_cert serves only keys that were loaded.
  if (made_new_ || (have_secret_ && newpass_)) {
    if (!write_new())
      return nullptr;
  } else if (has(KEYFILE_WANT_CERT) && !load_cert()) {
    return nullptr;
  }
  // From here on the destructor keeps the files, so no step that can fail may follow.
  succeeded_ = true;
  // The flag stays false when both secret names are one path, since the unlink would then delete
  // the sealed key just written.
  if (drop_plain_secret_)
    vek_unlink(secret_file_.name.c_str());
  if (cert_out)
    *cert_out = cert_.release();
  return keypair_.release();
}

// Step 2: the plain secret key file.
bool ed_key_loader::read_secret() {
  if (has(KEYFILE_REPLACE) || has(KEYFILE_SECRET_OFFLINE))
    return true;
  // The secret is passed over only while a public key file exists. If that file is missing, the
  // secret is read after all, because the public half can be derived from it.
  if (has(KEYFILE_SKIP_SECRET) &&
      file_status(public_file_.name.c_str()) != FILE_STATUS_MISSING)
    return true;
  char *tag = nullptr;
  if (ed25519_seckey_read_from_file(&keypair_->seckey, &tag,
                                    secret_file_.name.c_str()) == 0) {
    got_tag_.reset(tag);
    have_secret_ = true;
    read_from_ = secret_file_.name.c_str();
    return true;
  }
  // A file cut short may have left part of its body behind; a pair known
  // only by its public half must say so with an all-zero secret.
  const int saved_errno = errno;
  memwipe(&keypair_->seckey, 0, sizeof(keypair_->seckey));
  // read_error_is_fatal and strerror below judge the failed read by errno, which the wipe may have
  // changed.
  errno = saved_errno;
  // One given file may hold the key sealed: the next step opens it.
  const bool may_be_sealed =
      has(KEYFILE_ENCRYPTED) && secret_file_.name == encrypted_file_.name;
  if (!may_be_sealed && read_error_is_fatal()) {
    log_fn(severity_, LD_OR, "Unable to read %s: %s", secret_file_.name.c_str(),
           strerror(errno));
    return false;
  }
  return true;
}

// Step 3: the encrypted secret key file.
bool ed_key_loader::read_encrypted_secret() {
  if (has(KEYFILE_REPLACE))
    return true;
  // The box stays closed here; only its presence is noted, for the messages of steps 6 and 7.
  if (have_secret_ || !has(KEYFILE_ENCRYPTED)) {
    encrypted_exists_ =
        file_status(encrypted_file_.name.c_str()) == FILE_STATUS_FILE;
    return true;
  }
  const int r = read_encrypted_secret_key(&keypair_->seckey,
                                          encrypted_file_.name.c_str());
  if (r > 0) {
    // The box carries a fixed tag of its own, tested by read_encrypted_secret_key, and not the
    // certificate type. Filling in the expected tag lets check_secret treat both sources alike.
    got_tag_.reset(vek_strdup(tag_.c_str()));
    have_secret_ = true;
    read_from_ = encrypted_file_.name.c_str();
    return true;
  }
  // A result of 0 keeps the errno of the failed read, and a negative one (such as a wrong
  // passphrase or a corrupt box) sets EINVAL. Under KEYFILE_STRICT_READ only a missing file
  // therefore gets past this point.
  if (read_error_is_fatal()) {
    log_fn(severity_, LD_OR, "Unable to read %s: %s",
           encrypted_file_.name.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// Step 4: the secret key's tag and public half.
bool ed_key_loader::check_secret() {
  if (!have_secret_)
    return true;
  if (tag_ != got_tag_.get()) {
    log_fn(severity_, LD_OR, "%s has wrong tag", read_from_);
    return false;
  }
  // The public half is derived from the secret, never taken on the word of a file; read_public
  // later compares the public key file with this result.
  if (ed25519_public_key_generate(&keypair_->pubkey, &keypair_->seckey) < 0) {
    log_fn(severity_, LD_OR, "%s can't produce a public key", read_from_);
    return false;
  }
  return true;
}

// Step 5: the public key file: read, compared, or repaired.
bool ed_key_loader::read_public() {
  // With a secret key and no KEYFILE_SPLIT the public file is not needed, as check_secret has
  // derived that half. Without a secret the file is tried even when KEYFILE_SPLIT is unset.
  if (has(KEYFILE_REPLACE) || (have_secret_ && !has(KEYFILE_SPLIT)))
    return true;
  ed25519_public_key_t pub;
  char *tag = nullptr;
  if (ed25519_pubkey_read_from_file(&pub, &tag, public_file_.name.c_str()) <
      0) {
    if (read_error_is_fatal()) {
      log_fn(severity_, LD_OR, "Unable to read %s: %s",
             public_file_.name.c_str(), strerror(errno));
      return false;
    }
    // Nothing to derive a public key from, so no repair. Both have flags stay false and run goes
    // on to nothing_found_ok.
    if (!have_secret_)
      return true;
    if (ed25519_pubkey_write_to_file(
            &keypair_->pubkey, public_file_.name.c_str(), tag_.c_str()) < 0) {
      log_fn(severity_, LD_OR, "Couldn't repair %s", public_file_.name.c_str());
      return false;
    }
    // Noted at once because a later step can still fail, and the destructor then has to remove a
    // file that was not there before.
    public_file_.wrote = true;
    log_notice(LD_OR, "Found secret key but not %s. Regenerating.",
               public_file_.name.c_str());
    return true;
  }
  const string_ptr got(tag);
  if (tag_ != got.get()) {
    log_fn(severity_, LD_OR, "%s has wrong tag", public_file_.name.c_str());
    return false;
  }
  if (!have_secret_) {
    keypair_->pubkey = pub;
    have_public_ = true;
    return true;
  }
  // Nothing here tells which of the two files is the right one, so neither is changed and the
  // choice is left to the operator.
  if (!ed25519_pubkey_eq(&pub, &keypair_->pubkey)) {
    log_fn(severity_, LD_OR,
           "%s does not match %s!  If you are trying to restore from "
           "backup, make sure you didn't mix up the key files. If you are "
           "absolutely sure that %s is the right key for this relay, "
           "delete %s or move it out of the way.",
           public_file_.name.c_str(), read_from_, read_from_,
           public_file_.name.c_str());
    return false;
  }
  return true;
}

// Step 6: only the public key was found.
bool ed_key_loader::public_without_secret_ok() const {
  if (has(KEYFILE_SECRET_MAY_BE_ABSENT))
    return true;
  // The most specific reason is reported first. This flag can be true here only without
  // KEYFILE_ENCRYPTED, since otherwise step 3 tries to open the box instead of noting it.
  if (encrypted_exists_) {
    log_fn(severity_, LD_OR,
           "We needed to load a secret key from %s, but it was encrypted. "
           "Try 'vek --keygen' instead, so you can enter the passphrase.",
           secret_file_.name.c_str());
  } else if (has(KEYFILE_SECRET_OFFLINE)) {
    log_fn(severity_, LD_OR,
           "We wanted to load a secret key from %s, but you're keeping it "
           "offline. (OfflineMasterKey is set.)",
           secret_file_.name.c_str());
  } else {
    log_fn(severity_, LD_OR,
           "We needed to load a secret key from %s, but couldn't find it. "
           "%s",
           secret_file_.name.c_str(),
           has(KEYFILE_HINT_KEYGEN)
               ? "If you're keeping your master secret key offline, you "
                 "will need to run 'vek --keygen' to generate new signing "
                 "keys."
               : "Did you forget to copy it over when you copied the rest "
                 "of the signing key material?");
  }
  return false;
}

// Steps 7 and 8: nothing was found; may a new key be made?
bool ed_key_loader::nothing_found_ok() const {
  // KEYFILE_REPLACE does not imply permission: it loads nothing, arrives here, and fails unless
  // KEYFILE_CREATE is set as well.
  if (!has(KEYFILE_CREATE)) {
    if (has(KEYFILE_SPLIT))
      log_fn(severity_, LD_OR, "No key found in %s or %s.",
             secret_file_.name.c_str(), public_file_.name.c_str());
    else
      log_fn(severity_, LD_OR, "No key found in %s.",
             secret_file_.name.c_str());
    return false;
  }
  if (encrypted_exists_) {
    // Holds because step 3 sets encrypted_exists_ only when a secret was already read or the flag
    // is unset, and this method runs only when no secret was read.
    vek_assert(!has(KEYFILE_ENCRYPTED));
    log_fn(severity_, LD_OR,
           "Found an encrypted secret key, but not public key file %s!",
           public_file_.name.c_str());
    return false;
  }
  return true;
}

// Step 9.
bool ed_key_loader::make_new() {
  vek_cert_t *cert = nullptr;
  keypair_ptr fresh(
      ed_key_new(signing_key_, flags_, now_, lifetime_, cert_type_, &cert));
  // Taken over before the key is tested, so the loader owns the certificate on both paths.
  cert_.reset(cert);
  if (!fresh) {
    log_fn(severity_, LD_OR, "Couldn't create keypair");
    return false;
  }
  keypair_ = std::move(fresh);
  made_new_ = true;
  return true;
}

// Step 10: a new key, or one to seal under a new passphrase.
bool ed_key_loader::write_new() {
  // Stops at the first failure. Files written up to then have their wrote flag set, which is what
  // the destructor goes by.
  bool ok = write_secret();
  if (ok && has(KEYFILE_SPLIT)) {
    ok = ed25519_pubkey_write_to_file(
             &keypair_->pubkey, public_file_.name.c_str(), tag_.c_str()) == 0;
    // read_public may already have written this file in a repair; a failure here must not clear
    // that record.
    public_file_.wrote = public_file_.wrote || ok;
  }
  // Set at this point only when make_new produced a certificate, so sealing a loaded key again
  // leaves its certificate file alone.
  if (ok && cert_) {
    ok = crypto_write_tagged_contents_to_file(
             cert_file_.name.c_str(), kCertType, tag_.c_str(), cert_->encoded,
             cert_->encoded_len) == 0;
    cert_file_.wrote = ok;
  }
  if (!ok)
    log_fn(severity_, LD_OR, "Couldn't write keys or cert to file.");
  return ok;
}

bool ed_key_loader::write_secret() {
  if (has(KEYFILE_ENCRYPTED)) {
    const int r = write_encrypted_secret_key(&keypair_->seckey,
                                             encrypted_file_.name.c_str());
    if (r < 0)
      return false;
    if (r > 0) {
      encrypted_file_.wrote = true;
      // The plain file goes only once the whole call has succeeded: a
      // later failure removes the sealed copy again.
      drop_plain_secret_ = secret_file_.name != encrypted_file_.name;
      return true;
    }
    // Reached when the result is 0: the passphrase was empty or passphrases are turned off. The
    // key then goes to the plain file below.
    fprintf(stderr, "Not encrypting the secret key.\n");
  }
  if (ed25519_seckey_write_to_file(&keypair_->seckey, secret_file_.name.c_str(),
                                   tag_.c_str()) < 0)
    return false;
  secret_file_.wrote = true;
  return true;
}

// Steps 12 and 13: the certificate of a key that was loaded.
bool ed_key_loader::load_cert() {
  uint8_t buf[kCertMax];
  char *tag = nullptr;
  const ssize_t len = crypto_read_tagged_contents_from_file(
      cert_file_.name.c_str(), kCertType, &tag, buf, sizeof(buf));
  const string_ptr got(tag);
  // A negative length, as for a missing file, goes straight to make_cert. A file with the wrong
  // tag is not parsed at all and gets the same message as one that does not parse.
  if (len >= 0) {
    vek_cert_ptr cert;
    if (tag_ == got.get())
      cert.reset(vek_cert_parse(buf, size_t(len)));
    if (!cert)
      log_fn(severity_, LD_OR, "Cert was unparseable");
    else
      check_cert(&cert);
    cert_ = std::move(cert);
  }
  // A certificate that is missing, unparseable or dropped by check_cert is handled the same way: a
  // new one takes its place if make_cert is able to make it.
  return cert_ ? true : make_cert();
}

// Drops *CERT when it does not belong to this key and signing key.
void ed_key_loader::check_cert(vek_cert_ptr *cert) const {
  vek_cert_t *c = cert->get();
  // The check below records the key it used; keep the one the
  // certificate named.
  const bool named_signer = c->signing_key_included;
  const ed25519_public_key_t named = c->signing_key;
  const char *why = nullptr;
  // The order picks the message, as only the first mismatch is reported. Without a signing key
  // just the key match and the expiry are tested.
  if (!ed25519_pubkey_eq(&c->signed_key, &keypair_->pubkey)) {
    why = "Cert was for wrong key";
  } else if (signing_key_ &&
             vek_cert_checksig(c, &signing_key_->pubkey, now_) < 0) {
    // The description is read from the certificate, so it must be logged before the reset frees
    // it.
    log_fn(severity_, LD_OR, "Can't check certificate: %s",
           vek_cert_describe_signature_status(c));
    cert->reset();
    return;
  } else if (c->valid_until < now_) {
    // The last valid second still counts: with valid_until 1000 this test passes at 1000 and drops
    // the certificate at 1001.
    why = "Certificate is expired";
  } else if (signing_key_ && named_signer &&
             !ed25519_pubkey_eq(&named, &signing_key_->pubkey)) {
    why = "Certificate signed by unexpected key!";
  }
  if (why) {
    log_fn(severity_, LD_OR, "%s", why);
    cert->reset();
  }
}

bool ed_key_loader::make_cert() {
  // KEYFILE_CREATE governs certificates as well as keys. Without it a key that loaded well still
  // fails the call when its certificate is unusable, and the message is the same as for an absent
  // signing key.
  if (!signing_key_ || !has(KEYFILE_CREATE)) {
    log_fn(severity_, LD_OR, "Without signing key, can't create certificate");
    return false;
  }
  cert_.reset(vek_cert_create_ed25519(
      signing_key_, cert_type_, &keypair_->pubkey, now_, lifetime_,
      has(KEYFILE_CERT_WITH_SIGNER) ? CERT_FLAG_INCLUDE_SIGNING_KEY : 0));
  if (!cert_) {
    log_fn(severity_, LD_OR, "Couldn't create certificate");
    return false;
  }
  if (crypto_write_tagged_contents_to_file(cert_file_.name.c_str(), kCertType,
                                           tag_.c_str(), cert_->encoded,
                                           cert_->encoded_len) < 0) {
    log_fn(severity_, LD_OR, "Couldn't write cert to disk.");
    return false;
  }
  cert_file_.wrote = true;
  return true;
}

void ed_key_loader::remove_written_files() {
  for (const key_file_t *f :
       {&secret_file_, &encrypted_file_, &public_file_, &cert_file_})
    f->remove_if_made();
}

}  // namespace

ed25519_keypair_t *ed_key_init_from_file(
    const char *fname, uint32_t flags, int severity,
    const ed25519_keypair_t *signing_key, time_t now, time_t lifetime,
    uint8_t cert_type, vek_cert_t **cert_out, const or_options_t *options) {
  // Cleared first so that the caller finds null here after any failure; run fills it in only on
  // success.
  if (cert_out)
    *cert_out = nullptr;
  ed_key_loader loader(fname, flags, severity, signing_key, now, lifetime,
                       cert_type, options);
  return loader.run(cert_out);
}

ed25519_keypair_t *ed_key_new(const ed25519_keypair_t *signing_key,
                              uint32_t flags, time_t now, time_t lifetime,
                              uint8_t cert_type, vek_cert_t **cert_out) {
  keypair_ptr kp(static_cast<ed25519_keypair_t *>(
      vek_malloc_zero(sizeof(ed25519_keypair_t))));
  if (ed25519_keypair_generate(kp.get(),
                               (flags & KEYFILE_STRONG_RANDOM) ? 1 : 0) < 0)
    return nullptr;
  if (!(flags & KEYFILE_WANT_CERT))
    return kp.release();
  // Required only from here on: without KEYFILE_WANT_CERT the function has already returned, and
  // both may be null.
  vek_assert(signing_key);
  vek_assert(cert_out);
  vek_cert_t *cert = vek_cert_create_ed25519(
      signing_key, cert_type, &kp->pubkey, now, lifetime,
      (flags & KEYFILE_CERT_WITH_SIGNER) ? CERT_FLAG_INCLUDE_SIGNING_KEY : 0);
  // The generated pair is freed with kp, so the caller gets key and certificate together or
  // neither.
  if (!cert)
    return nullptr;
  *cert_out = cert;
  return kp.release();
}
