// Fuzz target of the MSRP URI and path readers (the path attribute of their
// SDP, the To-Path, From-Path and Use-Path headers of their packets).
// Properties checked beside survival: a URI that reads formats into a text
// that reads back to an equal URI with the same fields, and formatting it
// again gives the same text; the same for a path, which never holds more
// than the cap of URIs, and a failed path read leaves the target alone.
#include <cstddef>
#include <cstdint>

#include "Msrp_Core.h"
#include "orv_fuzz_check.h"

namespace {

void checkSameUri(const Msrp::Core::Uri& first, const Msrp::Core::Uri& second) {
  ORV_FUZZ_CHECK(first.equals(second) && second.equals(first));
  ORV_FUZZ_CHECK(first.scheme.ref() == second.scheme.ref() && first.userinfo.ref() == second.userinfo.ref());
  ORV_FUZZ_CHECK(first.address == second.address && first.sessionId.ref() == second.sessionId.ref());
  ORV_FUZZ_CHECK(first.transport.ref() == second.transport.ref());
  ORV_FUZZ_CHECK(first.parameters.size() == second.parameters.size());
  for (orv::i32 i = 0; i < first.parameters.size(); ++i) {
    ORV_FUZZ_CHECK(first.parameters.at_index(i).key.ref() == second.parameters.at_index(i).key.ref());
    ORV_FUZZ_CHECK(first.parameters.at_index(i).value.ref() == second.parameters.at_index(i).value.ref());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const orv::string_const_ref text(reinterpret_cast<const char*>(data), static_cast<orv::i32>(size));
  Msrp::Core::Uri first;
  if (first.parse(text)) {
    const orv::string formatted = first.format();
    Msrp::Core::Uri second;
    ORV_FUZZ_CHECK(second.parse(formatted));
    checkSameUri(first, second);
    ORV_FUZZ_CHECK(second.format().ref() == formatted.ref());
  }

  Msrp::Core::Path path;
  Msrp::Core::Uri marker;
  ORV_FUZZ_CHECK(marker.parse("msrp://marker.invalid:1/m;tcp"));
  path.push_back(marker);
  if (!Msrp::Core::parsePath(text, path)) {
    ORV_FUZZ_CHECK(path.size() == 1 && path[0].equals(marker));
    return 0;
  }
  ORV_FUZZ_CHECK(path.size() >= 1 && path.size() <= Msrp::Core::kMaxPathUris);
  orv::string formatted;
  Msrp::Core::formatPath(path, formatted);
  Msrp::Core::Path again;
  ORV_FUZZ_CHECK(Msrp::Core::parsePath(formatted, again));
  ORV_FUZZ_CHECK(Msrp::Core::pathEquals(path, again) && again.size() == path.size());
  for (orv::i32 i = 0; i < path.size(); ++i) checkSameUri(path[i], again[i]);
  return 0;
}
