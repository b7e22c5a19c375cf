/*
 * Builds a set of test directory authorities and writes each one in the forms a daemon takes: a
 * key certificate, a configuration line, or an entry in this process's server list.
 * dirdocs_make_authorities makes the set, and the other free functions walk it in order. They all
 * read the same keys, ports and relay identity, so the certificate, the line and the entry of one
 * authority agree.
 */
#include "support/dirdocs/dirdocs_authority.h"

#include "feature/nodelist/dirlist.h"
#include "support/dirdocs/dirdocs_text.h"

std::string dirdocs_authority::certificate(time_t now,
                                           cert_fields fields) const {
  // The fields arrive by value, so filling in the time here leaves the authority's own settings
  // unchanged.
  if (!fields.published)
    fields.published = now - 86400;
  return make_authcert(*keys, fields);
}

std::string dirdocs_authority::dir_authority_line() const {
  return "DirAuthority " + nickname + " orport=" + std::to_string(or_port) +
         " v3ident=" + keys->id_hex() + " " + address + ":" +
         std::to_string(dir_port) + " " + dirdocs_hex(relay_identity) + "\n";
}

std::vector<dirdocs_authority> dirdocs_make_authorities(int n, uint64_t seed,
                                                        uint16_t base_port) {
  // One generator serves the whole set, so the relay identities depend on the order of the loop.
  dirdocs_rng rng(seed);
  std::vector<dirdocs_authority> auths(size_t(n < 0 ? 0 : n));
  for (int i = 0; i < n; ++i) {
    dirdocs_authority &a = auths[size_t(i)];
    a.keys = std::make_unique<test_authority>();
    a.nickname = "auth" + std::to_string(i);
    // With base port 7100, authority 2 gets dirport 7102 and orport 7202. The two ranges stay
    // apart for up to 100 authorities.
    a.dir_port = uint16_t(base_port + i);
    a.or_port = uint16_t(base_port + 100 + i);
    a.contact = a.nickname + " <" + a.nickname + "@example.invalid>";
    a.relay_identity = rng.bytes(20);
  }
  return auths;
}

std::string dirdocs_cached_certs(const std::vector<dirdocs_authority> &auths,
                                 time_t now) {
  std::string text;
  for (const dirdocs_authority &a : auths)
    text += a.certificate(now);
  return text;
}

std::string dirdocs_dir_authority_lines(
    const std::vector<dirdocs_authority> &auths) {
  std::string text;
  for (const dirdocs_authority &a : auths)
    text += a.dir_authority_line();
  return text;
}

void dirdocs_add_trusted_dir_servers(
    const std::vector<dirdocs_authority> &auths, size_t count) {
  for (size_t i = 0; i < count && i < auths.size(); ++i) {
    const dirdocs_authority &a = auths[i];
    dir_server_add(trusted_dir_server_new(
        a.nickname.c_str(), a.address.c_str(), a.dir_port, a.or_port, nullptr,
        a.relay_identity.data(), a.keys->id_digest().data(), V3_DIRINFO,
        1.0));
  }
}
