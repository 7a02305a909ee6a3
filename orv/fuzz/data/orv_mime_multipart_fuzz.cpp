// Fuzz target of multipart bodies (RFC 2046 section 5.1): the first line of
// the input is the boundary, the rest the body.
// Properties: a body that splits into parts, composed again with the same
// boundary, splits into the same number of parts and composes to the same
// bytes (the composed form is a fixed point); composing refuses only header
// texts holding CR, LF or NUL. (A body of no parts, which RFC 2046 does not
// allow, gains a CRLF on its preamble per round, and a part without header
// lines is dropped when split: both are left out.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orv_exception.h"
#include "orv_fuzz_check.h"
#include "orv_mime.h"
#include "orv_mime_multipart.h"

namespace {

using orv::string_const_ref;

bool same_bytes(const orv::array<orv::u8>& a, const orv::array<orv::u8>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), static_cast<size_t>(a.size())) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const size_t line_end = std::find(text, text + size, '\n') - text;
  const string_const_ref boundary(text, static_cast<orv::i32>(std::min<size_t>(line_end, 70)));
  const size_t body_start = std::min(size, line_end + 1);
  const string_const_ref body(text + body_start, static_cast<orv::i32>(size - body_start));
  if (boundary.empty()) return 0;

  orv::mime::multipart first;
  if (!first.parse(body, boundary) || first.parts.empty()) return 0;
  for (const orv::mime::multipart::part* part : first.parts) {
    if (part->headers.size() == 0) return 0;
  }
  orv::array<orv::u8> composed;
  try {
    first.format(composed, boundary);
  } catch (const orv::general_exception&) {
    bool breaking = false;
    for (const orv::mime::multipart::part* part : first.parts) {
      for (orv::i32 i = 0; i < part->headers.size(); ++i) {
        breaking = breaking || orv::mime::breaks_header_line(part->headers.pair(i).key.ref()) ||
                   orv::mime::breaks_header_line(part->headers.pair(i).value.ref());
      }
    }
    ORV_FUZZ_CHECK(breaking);
    return 0;
  }
  orv::mime::multipart second;
  ORV_FUZZ_CHECK(second.parse(string_const_ref(reinterpret_cast<const char*>(composed.data()), composed.size()),
                              boundary));
  ORV_FUZZ_CHECK(second.parts.size() == first.parts.size());
  orv::array<orv::u8> recomposed;
  second.format(recomposed, boundary);
  ORV_FUZZ_CHECK(same_bytes(recomposed, composed));
  return 0;
}
