// Fuzz target of the XSI Services document reader: any bytes as the body of
// a services answer. Properties checked beside survival:
// - a refused document leaves the list as it was;
// - an accepted list is sorted by uri with ASCII case ignored, holds no two
//   uris equal but for case and no empty uri;
// - every known service found maps back from its own path.
#include <cstddef>
#include <cstdint>

#include "Broadsoft_Xsi_UserServices.h"
#include "orv_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Broadsoft::Xsi;
  const orv::string_const_ref text(reinterpret_cast<const char*>(data), static_cast<orv::i32>(size));
  orv::array<UserServices::Service> listed;
  listed.push_back(UserServices::Service{"kept", "/kept"});
  if (!UserServices::parseServices(text, listed)) {
    ORV_FUZZ_CHECK(listed.size() == 1 && listed[0].uri.ref() == "/kept");
    return 0;
  }
  for (orv::i32 i = 0; i < listed.size(); ++i) {
    ORV_FUZZ_CHECK(!listed[i].uri.empty());
    if (i > 0) ORV_FUZZ_CHECK(orv::nocase_compare_functor::compare(listed[i - 1].uri.ref(), listed[i].uri.ref()) < 0);
    KnownUserService value = KnownUserService::Unspecified;
    if (parseKnownUserService(listed[i].uri.ref(), value)) {
      KnownUserService back = KnownUserService::Unspecified;
      ORV_FUZZ_CHECK(parseKnownUserService(knownUserServicePath(value), back) && back == value);
    }
  }
  return 0;
}
