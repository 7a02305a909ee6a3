// Fuzz target of the JSON reader and writer.
// Properties: the reader never reports a position past the text; a value it
// reads, written compact, reads back and writes the same text again (the
// written form is a fixed point), and its indented form reads back to the
// same value.
#include <cstddef>
#include <cstdint>

#include "orv_fuzz_check.h"
#include "orv_json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const orv::string_const_ref text(reinterpret_cast<const char*>(data), static_cast<orv::i32>(size));
  orv::json::object value;
  orv::u32 position = 0;
  const bool read = orv::json::parse(value, text, &position);
  ORV_FUZZ_CHECK(position <= size);
  if (!read) return 0;

  const orv::string compact = orv::json::format(value);
  orv::json::object again;
  ORV_FUZZ_CHECK(orv::json::parse(again, compact.ref()));
  ORV_FUZZ_CHECK(orv::json::format(again) == compact);

  orv::json::object from_pretty;
  ORV_FUZZ_CHECK(orv::json::parse(from_pretty, orv::json::format(value, "  ").ref()));
  ORV_FUZZ_CHECK(orv::json::format(from_pretty) == compact);
  return 0;
}
