// Fuzz target of chain verification, the reader of what a TLS server sends.
// The input is a chain: entries of a two-byte big-endian length and that
// many bytes (at most twelve entries, so the caps are reached). The last
// entry that parses as a certificate is also made the trust anchor, so the
// path code runs past the anchor lookup. Checked properties: an accepted
// chain's leaf matches the host it was checked for; the verdict is the
// same when asked twice (nothing is cached or changed by a call).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orv_certificate_store.h"
#include "orv_fuzz_check.h"
#include "orv_x509_verify.h"

namespace {

namespace pkc = orv::public_key_cryptography;
using orv::array_const_ref;
using orv::i32;
using orv::u8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<array_const_ref<u8>> received;
  size_t at = 0;
  while (at + 2 <= size && received.size() < 12) {
    const size_t length = (size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    if (length > size - at) break;
    received.emplace_back(data + at, static_cast<i32>(length));
    at += length;
  }
  if (received.empty()) return 0;
  pkc::certificate_store store;
  pkc::certificate_store::store& anchors = store.get_or_create_store("Trusted Certificates");
  for (size_t i = received.size(); i-- > 0;) {
    if (anchors.add_der(received[i])) break;
  }
  orv::network::address target;
  target.host_name = orv::string("sip.example.com");
  const pkc::certificate_store::store* anchor_list[] = {&anchors};
  pkc::x509::chain_verification request;
  request.target = &target;
  request.received = array_const_ref<array_const_ref<u8>>(received.data(), static_cast<i32>(received.size()));
  request.completion = &store;
  request.anchors = array_const_ref<const pkc::certificate_store::store*>(anchor_list, 1);
  request.at = orv::time::parts(2026, 6, 1);
  const bool accepted = pkc::x509::verify_certificate_chain(request);
  ORV_FUZZ_CHECK(pkc::x509::verify_certificate_chain(request) == accepted);
  if (accepted) {
    pkc::x509::certificate leaf;
    ORV_FUZZ_CHECK(leaf.parse_element(received[0]));
    ORV_FUZZ_CHECK(pkc::x509::matches_host(&target, leaf));
  }
  return 0;
}
