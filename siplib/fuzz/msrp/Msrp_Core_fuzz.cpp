// Fuzz target of the MSRP URI reader (the path attribute of their SDP).
// Properties checked beside survival: a URI that reads formats into a text
// that reads back to the same fields, and formatting that text again gives
// the same text.
#include <cstddef>
#include <cstdint>

#include "Msrp_Core.h"
#include "orv_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const orv::string_const_ref text(reinterpret_cast<const char*>(data), static_cast<orv::i32>(size));
  Msrp::Uri first;
  if (!Msrp::parseUri(text, first)) return 0;
  const orv::string formatted = Msrp::formatUri(first);
  Msrp::Uri second;
  ORV_FUZZ_CHECK(Msrp::parseUri(formatted, second));
  ORV_FUZZ_CHECK(second.secure == first.secure && second.port == first.port);
  ORV_FUZZ_CHECK(second.host.ref() == first.host.ref() && second.sessionId.ref() == first.sessionId.ref());
  ORV_FUZZ_CHECK(second.transport.ref() == first.transport.ref());
  ORV_FUZZ_CHECK(Msrp::formatUri(second).ref() == formatted.ref());
  return 0;
}
