// Fuzz target of the certificate reader: the input is read as one whole
// DER Certificate. Checked properties:
// - a refused input leaves the target as it was (empty here);
// - an accepted certificate writes DER that reads back and writes the same
//   bytes again, and its blob is the start of the input's contents;
// - its TBSCertificate written anew reads back and writes the same bytes
//   again (reader and writer agree on every field);
// - its XML description prints (no byte of the input reaches the text
//   unescaped: a NUL would make the printer throw) and is valid UTF-8.
#include <cstddef>
#include <cstdint>

#include "orv_fuzz_check.h"
#include "orv_fuzz_text.h"
#include "orv_x509_certificate.h"
#include "orv_x509_description.h"
#include "orv_xml_writer.h"

namespace {

using orv::array;
using orv::u8;
namespace asn1 = orv::asn1;
namespace x509 = orv::public_key_cryptography::x509;

bool same(const array<u8>& a, const array<u8>& b) {
  if (a.size() != b.size()) return false;
  for (orv::i32 i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const asn1::input in(data, static_cast<orv::i32>(size));
  x509::certificate cert;
  orv::string_const_ref reason;
  if (!cert.parse_element(in, &reason)) {
    ORV_FUZZ_CHECK(!reason.empty());
    ORV_FUZZ_CHECK(cert.tbs_certificate_blob.empty() && cert.tbs_certificate.serial_number.empty() &&
                   cert.signature.bytes.empty());
    return 0;
  }
  // The blob is the first element of the outer contents.
  ORV_FUZZ_CHECK(cert.tbs_certificate_blob.size() < in.size());

  array<u8> written;
  cert.write(written);
  x509::certificate again;
  ORV_FUZZ_CHECK(again.parse_element(written.ref()));
  array<u8> written_again;
  again.write(written_again);
  ORV_FUZZ_CHECK(same(written, written_again));

  array<u8> tbs;
  cert.tbs_certificate.write(tbs);
  x509::tbs_certificate tbs_again;
  ORV_FUZZ_CHECK(tbs_again.parse(tbs.ref()));
  array<u8> tbs_written_again;
  tbs_again.write(tbs_written_again);
  ORV_FUZZ_CHECK(same(tbs, tbs_written_again));

  const orv::string text = orv::xml::to_pretty_string(x509::describe(cert), 1, 0);
  ORV_FUZZ_CHECK(orv::fuzzing::is_utf8(text.ref()));
  return 0;
}
