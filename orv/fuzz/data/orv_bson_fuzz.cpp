// Fuzz target of the BSON reader and writer.
// Properties: a document the reader accepts can be written; what is written
// reads back and writes the same bytes again (the written form is a fixed
// point) and holds the same JSON value.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orv_bson.h"
#include "orv_fuzz_check.h"
#include "orv_json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::json::object value;
  if (!orv::bson::parse(orv::array_const_ref<orv::u8>(data, static_cast<orv::i32>(size)), value)) return 0;

  orv::array<orv::u8> written;
  ORV_FUZZ_CHECK(orv::bson::encode(written, value));
  orv::json::object again;
  ORV_FUZZ_CHECK(orv::bson::parse(written.ref(), again));
  orv::array<orv::u8> rewritten;
  ORV_FUZZ_CHECK(orv::bson::encode(rewritten, again));
  ORV_FUZZ_CHECK(rewritten.size() == written.size());
  ORV_FUZZ_CHECK(std::memcmp(rewritten.data(), written.data(), static_cast<size_t>(written.size())) == 0);
  ORV_FUZZ_CHECK(orv::json::format(again) == orv::json::format(value));
  return 0;
}
