// Fuzz target of the MIME header values: content types, content
// dispositions and header blocks.
// Properties: what a parser reads and the writer writes reads back, and from
// then on is written the same (the writer's own form is a fixed point; the
// first writing may drop a parameter it cannot write, leaving its ";"), and
// nothing written holds CR, LF or NUL, which would break the header line.
#include <cstddef>
#include <cstdint>

#include "orv_fuzz_check.h"
#include "orv_mime.h"

namespace {

using orv::string;
using orv::string_const_ref;

template <class Value>
void check_fixed_point(string_const_ref text) {
  Value first;
  if (!first.parse(text)) return;
  string written;
  first.format(written);
  ORV_FUZZ_CHECK(!orv::mime::breaks_header_line(written.ref()));
  if (written.empty()) return;  // nothing writable
  Value second;
  ORV_FUZZ_CHECK(second.parse(written.ref()));
  string rewritten;
  second.format(rewritten);
  ORV_FUZZ_CHECK(!rewritten.empty());
  Value third;
  ORV_FUZZ_CHECK(third.parse(rewritten.ref()));
  string final_text;
  third.format(final_text);
  ORV_FUZZ_CHECK(final_text == rewritten);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const string_const_ref text(reinterpret_cast<const char*>(data), static_cast<orv::i32>(size));
  check_fixed_point<orv::mime::content_type>(text);
  check_fixed_point<orv::mime::content_disposition>(text);
  orv::small_string_map headers;
  (void)orv::mime::parse_headers(headers, text);
  return 0;
}
