// Fuzz target of the PEM reader: the input is read as PEM text. Checked
// properties:
// - every item holds bytes (empty blocks give none);
// - each item's bytes written as a certificate block read back as exactly
//   one "CERTIFICATE" item with the same bytes, whatever line break.
#include <cstddef>
#include <cstdint>

#include "orv_fuzz_check.h"
#include "orv_pem.h"

namespace {

namespace pem = orv::public_key_cryptography::pem;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const orv::string_const_ref text(reinterpret_cast<const char*>(data), static_cast<orv::i32>(size));
  const pem::binary_data decoded = pem::decode(text);
  for (const pem::item& item : decoded.items) {
    ORV_FUZZ_CHECK(!item.data.empty());
    for (const char* line_break : {"\n", "\r\n"}) {
      orv::string written;
      pem::encode_certificate(written, item.data.ref(), line_break);
      const pem::binary_data again = pem::decode(written.ref());
      ORV_FUZZ_CHECK(again.items.size() == 1);
      ORV_FUZZ_CHECK(again.items[0].label.ref() == orv::string_const_ref("CERTIFICATE"));
      ORV_FUZZ_CHECK(again.items[0].data.size() == item.data.size());
      for (orv::i32 i = 0; i < item.data.size(); ++i) ORV_FUZZ_CHECK(again.items[0].data[i] == item.data[i]);
    }
  }
  return 0;
}
