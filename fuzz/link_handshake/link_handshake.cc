// What a peer sends in the link handshake: the version list of VERSIONS,
// the certificates of CERTS sorted by type, and the addresses of NETINFO.
// A NETINFO body whose addresses all read back must be written again by
// our own writer into a body that parses to the same addresses.

#include <cstring>
#include <vector>

#include "core/or/channel/cell_st.h"
#include "core/or/channel/link_handshake_parse.h"
#include "driver/fuzz_crypto.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/nodelist/vekcert.h"
#include "lib/net/address.h"
#include "quenlet/link_handshake.h"
#include "quenlet/netinfo.h"

namespace {

void fuzz_versions(std::span<const uint8_t> in) {
  // The result is either zero, taken to mean that no version was agreed on, or a version that must
  // be known, so an empty or unusable list passes as long as it yields zero.
  const int v = link_versions_highest_common(in.data(), in.size());
  fuzz_require(v == 0 || is_or_protocol_version_known(v),
               "an unknown version was agreed on");
}

void fuzz_certs(std::span<const uint8_t> in) {
  certs_cell_t *cell = nullptr;
  if (certs_cell_parse(&cell, in.data(), in.size()) < 0)
    return;
  const char *err = nullptr;
  or_handshake_certs_t *certs = certs_cell_sort_certs(cell, "peer", &err);
  // A refusal is legitimate input here. What fails is a null result that also leaves err null.
  fuzz_require(certs || err, "a refused CERTS cell has no reason");
  // Reached on both outcomes, so certs is null here after a refusal.
  or_handshake_certs_free(certs);
  certs_cell_free(cell);
}

// Every address of NETINFO, or false when one does not read.
bool read_addrs(const netinfo_cell_t *cell, std::vector<vek_addr_t> *out) {
  // Slot 0 takes the other side's address and slot i takes my_addrs entry i - 1, so two own
  // addresses give three slots. When false is returned, the slots after the failing one are not
  // filled in.
  out->resize(1 + netinfo_cell_getlen_my_addrs(cell));
  if (vek_addr_from_netinfo_addr(&(*out)[0],
                                 netinfo_cell_getconst_other_addr(cell)) < 0)
    return false;
  for (size_t i = 1; i < out->size(); ++i) {
    if (vek_addr_from_netinfo_addr(
            &(*out)[i], netinfo_cell_getconst_my_addrs(cell, i - 1)) < 0)
      return false;
  }
  return true;
}

void fuzz_netinfo(std::span<const uint8_t> in) {
  // The zeroed buffer always goes to the parser at full size: ten input bytes are followed by
  // zeros, and input beyond the payload size is cut.
  uint8_t payload[CELL_PAYLOAD_SIZE] = {};
  memcpy(payload, in.data(), std::min(in.size(), sizeof(payload)));
  netinfo_cell_t *cell = nullptr;
  if (netinfo_cell_parse(&cell, payload, sizeof(payload)) < 0)
    return;
  std::vector<vek_addr_t> addrs;
  if (read_addrs(cell, &addrs)) {
    // These pointers refer into addrs, which must not be resized before the body is packed.
    std::vector<const vek_addr_t *> mine;
    for (size_t i = 1; i < addrs.size(); ++i)
      mine.push_back(&addrs[i]);
    uint8_t again[CELL_PAYLOAD_SIZE];
    fuzz_require(netinfo_payload_pack(again, netinfo_cell_get_timestamp(cell),
                                      &addrs[0], mine.data(), mine.size()) == 0,
                 "readable NETINFO addresses cannot be written");
    netinfo_cell_t *reparsed = nullptr;
    fuzz_require(netinfo_cell_parse(&reparsed, again, sizeof(again)) > 0,
                 "our NETINFO body does not parse");
    std::vector<vek_addr_t> addrs2;
    // The size comparison runs only once every address has been read, and it keeps addrs2[i] in
    // range in the loop below.
    fuzz_require(read_addrs(reparsed, &addrs2) && addrs2.size() == addrs.size(),
                 "our NETINFO body reads other addresses");
    for (size_t i = 0; i < addrs.size(); ++i)
      fuzz_require(vek_addr_compare(&addrs[i], &addrs2[i], CMP_EXACT) == 0,
                   "our NETINFO body reads another address");
    netinfo_cell_free(reparsed);
  }
  netinfo_cell_free(cell);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_crypto();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  // Selectors 0, 3, 6 reach the version list, 1, 4, 7 the certificates, and the remainder 2 falls
  // to the default.
  switch (input.selector % 3) {
    case 0: fuzz_versions(input.rest); break;
    case 1: fuzz_certs(input.rest); break;
    default: fuzz_netinfo(input.rest); break;
  }
  return 0;
}
